// Queries and actions on a workspace's indexed files: list, read, open, link to a library record.
#include <sys/stat.h>

#include <algorithm>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "platform/opener.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/workspaces/workspaces.hpp"
#include "viewpoint_store/domain/workspaces/workspace_paths.hpp"

namespace vessa::viewpoint_store::domain {

namespace fs = std::filesystem;

// Resolves the workspace first, then runs one of two queries that differ only in the file-kind
// condition. Newest files come first.
core::Result<std::vector<DesktopWorkspaceFileRecord>> desktop_list_workspace_files(
    const Database& db, const std::optional<std::string>& workspace_id, const std::optional<std::string>& file_kind,
    std::optional<std::uint64_t> limit) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  auto given_or_active = given_or_active_workspace_id(db, workspace_id);
  if (!given_or_active) return core::fail(given_or_active.error());
  // No workspace to list (none active, or an active one without an id) is an empty list, not an error.
  if (!*given_or_active || (*given_or_active)->empty()) return std::vector<DesktopWorkspaceFileRecord>{};
  const std::string id = std::move(**given_or_active);
  // No limit means 500 rows, and 5000 is cut to 2000. The minimum is taken while the number is
  // still unsigned, so a huge value cannot turn negative in the cast, which SQLite would read as
  // no limit.
  auto capped = static_cast<std::int64_t>(limit ? std::min<std::uint64_t>(*limit, 2000) : 500);
  // The path breaks ties between equal stamps, so the limit cuts the list at the same place each
  // time.
  std::string order = " ORDER BY " + stamp_order_key("updated_at") + " DESC, relative_path ASC";
  // A blank kind or "all", even with spaces around it, lists every kind.
  bool filtered = file_kind && !core::text::is_blank(*file_kind) && core::text::trim(*file_kind) != "all";
  if (filtered) {
    return connection->query_all("SELECT * FROM workspace_files WHERE workspace_id = ?1 AND file_kind = ?2" + order +
                                     " LIMIT ?3",
                                 {id, *file_kind, capped}, workspace_file_from_row);
  }
  return connection->query_all("SELECT * FROM workspace_files WHERE workspace_id = ?1" + order + " LIMIT ?2",
                               {id, capped}, workspace_file_from_row);
}

core::Result<std::string> desktop_read_workspace_file(const Database& db, const std::string& workspace_id,
                                                      const std::string& relative_path) {
  if (auto checked = check_path_argument(relative_path); !checked) return core::fail(checked.error());
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  auto workspace = get_workspace_by_id(*connection, workspace_id);
  if (!workspace) return core::fail(workspace.error());
  if (!*workspace) return core::fail("workspace not found");

  // Joining an absolute path would replace the root altogether, so the outer slashes go first:
  // "/notes/a.md/" becomes "notes/a.md".
  std::string_view relative = relative_path;
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
  fs::path joined = fs::path((*workspace)->root_path) / fs::path(std::string(relative));

  std::error_code ec;
  // Resolves links and ".." so that the check below sees where the file really lies; a missing
  // file fails here with the system's error text. The root is resolved too, since it may itself be
  // reached through a link.
  fs::path real_file = fs::canonical(joined, ec);
  if (ec) return core::fail(core::files::os_error_text(ec.value()));
  fs::path real_root = fs::canonical((*workspace)->root_path, ec);
  if (ec) return core::fail(core::files::os_error_text(ec.value()));
  // Compares whole components: with the root "/a/notes", the file "/a/notes-old/x.md" differs at
  // the second name, though a plain string prefix would match. The file is inside only if every
  // component of the root was matched.
  auto root_end = std::mismatch(real_root.begin(), real_root.end(), real_file.begin(), real_file.end());
  if (root_end.first != real_root.end()) return core::fail("path escapes workspace");

  // Reads the resolved path that was just compared with the root, not the joined one.
  auto text = read_regular_file(real_file);
  if (!text) return core::fail(text.error());
  if (!core::text::is_valid_utf8(*text)) return core::fail("stream did not contain valid UTF-8");
  return std::move(*text);
}

core::Result<DesktopWorkspacePathActionResult> desktop_open_workspace_path(const std::string& path) {
  if (auto checked = check_path_argument(path); !checked) return core::fail(checked.error());
  struct stat info {};
  // Links are followed, so a dangling link counts as missing, and any other stat failure gets the
  // same message.
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return core::fail("path does not exist");
  if (auto opened = platform::open_with_default_application(path); !opened) return core::fail(opened.error());
  return DesktopWorkspacePathActionResult{true, "path opened", path};
}

core::Status link_workspace_file_to_entity(const Database& db, const std::string& workspace_id,
                                           const std::string& relative_path, const std::string& entity_type,
                                           const std::string& entity_id) {
  if (auto checked = check_path_argument(relative_path); !checked) return checked;
  auto resolved = db.path();
  if (!resolved) return core::fail(resolved.error());
  auto connection = local_connection(resolved->string());
  if (!connection) return core::fail(connection.error());
  // The path must equal the stored one exactly; a path with no row changes nothing and still
  // succeeds. The new stamp moves the file up in the list above, and later indexing of the same
  // path keeps the link, because its upsert leaves these two columns out.
  auto done = connection->execute(
      "UPDATE workspace_files SET linked_entity_type = ?1, linked_entity_id = ?2, updated_at = ?3 "
      "WHERE workspace_id = ?4 AND relative_path = ?5",
      {entity_type, entity_id, core::current_timestamp(), workspace_id, relative_path});
  if (!done) return core::fail(done.error());
  return {};
}

}  // namespace vessa::viewpoint_store::domain
