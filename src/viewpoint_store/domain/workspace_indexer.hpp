#pragma once
// The file indexer behind upsert_workspace_file and the scan. It writes each file's row at once and
// queues the file's search row; flush() replaces the queued search rows with one pass over the
// full-text table (whose file_id column has no index). In batched mode it groups its writes into
// short transactions so a scan of thousands of files does not pay one commit per statement; a
// failure still keeps everything written before it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "viewpoint_store/domain/workspaces.hpp"

namespace vessa::viewpoint_store::domain {

class WorkspaceIndexer {
 public:
  WorkspaceIndexer(const core::sqlite::Connection& connection, const DesktopWorkspaceRecord& workspace,
                   bool detect_external_change, bool batched);
  ~WorkspaceIndexer();
  WorkspaceIndexer(const WorkspaceIndexer&) = delete;
  WorkspaceIndexer& operator=(const WorkspaceIndexer&) = delete;

  core::Result<std::optional<DesktopWorkspaceFileRecord>> index(const std::filesystem::path& file_path);
  // Writes the queued search rows and commits an open batch.
  core::Status finish();
  // Opens a batch transaction (batched mode) for writes that the caller makes on the same connection.
  core::Status begin_write();

 private:
  struct PendingSearchRow {
    std::string file_id;
    std::string content;
    std::optional<std::string> title;
    std::string relative_path;
    std::string updated_at;
    std::string source_key;
    std::string text_status;
    bool replaces_existing = false;
  };
  core::Status flush();
  core::Status commit_batch();
  core::Status end_file();

  const core::sqlite::Connection& connection_;
  const DesktopWorkspaceRecord& workspace_;
  bool detect_external_change_;
  bool batched_;
  bool state_ready_ = false;
  std::optional<core::sqlite::Transaction> transaction_;
  std::chrono::steady_clock::time_point batch_started_;
  std::vector<PendingSearchRow> pending_;
  std::size_t pending_bytes_ = 0;
};

}  // namespace vessa::viewpoint_store::domain
