#pragma once
// A fresh database and a workspace folder per test, with raw-SQL helpers that stand in for the rows
// other subsystems write (workspaces, files, blocks, review items, inbox items, dossiers).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "core/ulid.hpp"
#include "library_fixture.hpp"
#include "viewpoint_store/domain/research/research.hpp"

namespace vessa::viewpoint_store::domain::testing {
namespace research = workspace_research;
using core::Json;
using OptText = std::optional<std::string>;

struct ResearchFileRow {
  std::string relative_path;
  OptText title;
  OptText vessa_id;
  OptText conflict_status;
  OptText content_hash = std::string("00000000000000aa");
  std::string updated_at = "2026-01-01T00:00:00Z";
  OptText front_matter;
};

class ResearchDb : public LibraryDb {
 protected:
  void SetUp() override {
    LibraryDb::SetUp();
    root = dir / "workspace";
    std::filesystem::create_directories(root);
  }

  // Registers a workspace row; the first one made active unless told otherwise.
  std::string add_workspace(const std::filesystem::path& folder, bool active) {
    std::string id = "workspace_" + core::new_ulid();
    run("INSERT INTO workspaces (id, name, root_path, is_active, status, created_at, updated_at) VALUES "
        "(?1, 'w', ?2, ?3, 'available', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
        {id, folder.string(), static_cast<std::int64_t>(active ? 1 : 0)});
    return id;
  }

  std::string add_file(const std::string& workspace, const ResearchFileRow& f) {
    std::string id = "wfile_" + core::new_ulid();
    std::string name = std::filesystem::path(f.relative_path).filename().string();
    run("INSERT INTO workspace_files (id, workspace_id, relative_path, absolute_path, file_name, extension, "
        "file_kind, size, content_hash, front_matter_json, title, vessa_id, index_status, conflict_status, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'md', 'markdown', 1, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12)",
        {id, workspace, f.relative_path, (root / f.relative_path).string(), name, core::sqlite::param(f.content_hash),
         core::sqlite::param(f.front_matter), core::sqlite::param(f.title), core::sqlite::param(f.vessa_id),
         std::string(f.conflict_status ? "conflict" : "indexed"), core::sqlite::param(f.conflict_status),
         f.updated_at});
    return id;
  }

  std::string add_dossier(const std::string& workspace, const std::string& title, const std::string& markdown,
                          OptText relative_path = std::nullopt, const std::string& sources = "[]",
                          const std::string& updated_at = "2026-01-01T00:00:00Z") {
    std::string id = "wdossier_" + core::new_ulid();
    run("INSERT INTO research_dossiers (id, workspace_id, title, query, markdown, relative_path, "
        "source_file_ids_json, created_at, updated_at) VALUES (?1, ?2, ?3, NULL, ?4, ?5, ?6, ?7, ?7)",
        {id, workspace, title, markdown, core::sqlite::param(relative_path), sources, updated_at});
    return id;
  }

  std::string add_inbox_item(const std::string& workspace, const std::string& title, const std::string& path) {
    std::string id = "winbox_" + core::new_ulid();
    run("INSERT INTO workspace_inbox_items (id, workspace_id, workspace_file_id, kind, status, title, relative_path, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, 'new-file', 'new', ?4, ?5, 'x', 'x')",
        {id, workspace, "wfile_" + core::new_ulid(), title, path});
    return id;
  }

  void run(const std::string& sql, std::initializer_list<core::sqlite::Param> params) {
    auto c = connection();
    auto done = c.execute(sql, params);
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  std::filesystem::path root;
};

// While alive, no file of this process grows past `bytes` (SIGXFSZ ignored, so the write fails with
// EFBIG): what a full disk looks like to SQLite. With a small limit, small files (a dossier) are still
// written while SQLite's log frames are not, so the failure lands on the commit.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

// Unwraps a result inside a test, failing it with the error text.
#define RESEARCH_OK(name, expr)                                  \
  auto name##_result = (expr);                                   \
  ASSERT_TRUE(name##_result.has_value()) << name##_result.error(); \
  auto name = std::move(*name##_result)

}  // namespace vessa::viewpoint_store::domain::testing
