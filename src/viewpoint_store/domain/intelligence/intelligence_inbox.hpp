#pragma once
// The workspace inbox: items re-derived from the file rows, whose status the user sets.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_records.hpp"

namespace vessa::viewpoint_store::domain {

// Upserts one item per live file and kind (the user's triaged/archived/ignored status is kept) and
// refreshes the reader blocks of text-like files.
// The upsert of one file's inbox item, prepared once for many files; the user's triaged, archived
// or ignored status is kept.
class InboxUpsert {
 public:
  static core::Result<InboxUpsert> prepare(const core::sqlite::Connection& connection);
  core::Status write(const std::string& workspace_id, const DesktopWorkspaceFileRecord& file);

 private:
  explicit InboxUpsert(core::sqlite::Statement statement) : statement_(std::move(statement)) {}
  core::sqlite::Statement statement_;
};

core::Status sync_inbox_for_workspace(const core::sqlite::Connection& connection, const std::string& workspace_id);

// Limit default 200, at most 1000; syncs first.
core::Result<std::vector<DesktopWorkspaceInboxItem>> list_workspace_inbox(
    const Database& db, const std::optional<std::string>& workspace_id, const std::optional<std::string>& status,
    const std::optional<std::uint64_t>& limit);

// Status exactly "new", "triaged", "archived" or "ignored", else "invalid inbox status".
core::Result<DesktopWorkspaceInboxItem> desktop_update_workspace_inbox_item(const Database& db,
                                                                            const std::string& item_id,
                                                                            const std::string& status);

}  // namespace vessa::viewpoint_store::domain
