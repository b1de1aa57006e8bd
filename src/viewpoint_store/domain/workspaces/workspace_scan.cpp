// The workspace scan: collect the folder's files, index each, mark vanished and duplicated rows,
// record the outcome, then run the intelligence and research syncs.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_sync.hpp"
#include "viewpoint_store/domain/research/research_sync.hpp"
#include "viewpoint_store/domain/workspaces/workspace_indexer.hpp"
#include "viewpoint_store/domain/workspaces/workspaces.hpp"

namespace vessa::viewpoint_store::domain {

namespace sql = core::sqlite;
namespace fs = std::filesystem;

namespace {

bool is_skipped_name(std::string_view name) { return name == ".git" || name == ".vessa" || name == "node_modules"; }

// Component by component, each compared as bytes; a path that is a prefix of another comes first.
bool component_less(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (true) {
    while (i < a.size() && a[i] == '/') ++i;
    while (j < b.size() && b[j] == '/') ++j;
    if (i >= a.size() || j >= b.size()) return i >= a.size() && j < b.size();
    std::size_t ei = a.find('/', i), ej = b.find('/', j);
    if (ei == std::string::npos) ei = a.size();
    if (ej == std::string::npos) ej = b.size();
    int c = std::string_view(a).substr(i, ei - i).compare(std::string_view(b).substr(j, ej - j));
    if (c != 0) return c < 0;
    i = ei;
    j = ej;
  }
}

// One scan of a workspace at a time in this process (the command, the watcher's rescans): scans that
// overlap would index the same files and run the syncs twice, making duplicate tasks and rules. A
// scan that finds one running waits for it, then finds little left to do.
std::unique_lock<std::mutex> lock_workspace_scan(const Database& db, const std::string& id) {
  static std::mutex registry_mutex;
  // Never destroyed: the watcher's thread may still be scanning while the program exits.
  static auto& registry = *new std::map<std::string, std::unique_ptr<std::mutex>>;
  std::mutex* mine = nullptr;
  {
    std::lock_guard guard(registry_mutex);
    auto& slot = registry[db.given().value_or(std::string()) + '\n' + id];
    if (!slot) slot = std::make_unique<std::mutex>();
    mine = slot.get();
  }
  return std::unique_lock(*mine);
}

// The last error of a scan that passed entries by: the first few named, then how many more.
std::optional<std::string> skipped_note(const std::vector<std::string>& skipped) {
  if (skipped.empty()) return std::nullopt;
  constexpr std::size_t kNamed = 3;
  std::string note = "skipped " + std::to_string(skipped.size()) + (skipped.size() == 1 ? " entry: " : " entries: ");
  for (std::size_t i = 0; i < skipped.size() && i < kNamed; ++i) note += (i ? "; " : "") + skipped[i];
  if (skipped.size() > kNamed) note += "; and " + std::to_string(skipped.size() - kNamed) + " more";
  return note;
}

// A scan's connection, kept for the next scan of the same workspace in the same file. SQLite's
// data_version on a connection changes only when another connection commits, so a rescan that finds
// it as it was right after the last scan's syncs, and writes no file row itself, knows that the
// syncs' inputs are what those syncs left: running them again would change nothing.
struct KeptScan {
  sql::Connection connection;
  core::files::FileIdentity identity;
  std::optional<std::int64_t> settled_version;  // data_version read once the last syncs were done
};

std::mutex& kept_scans_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<std::string, KeptScan>& kept_scans() {
  static auto& kept = *new std::map<std::string, KeptScan>;  // never destroyed, as the registry above
  return kept;
}

std::optional<KeptScan> take_kept_scan(const std::string& key, const core::files::FileIdentity& identity) {
  std::lock_guard guard(kept_scans_mutex());
  auto found = kept_scans().find(key);
  if (found == kept_scans().end()) return std::nullopt;
  KeptScan kept = std::move(found->second);
  kept_scans().erase(found);
  if (!(kept.identity == identity)) return std::nullopt;  // the file was replaced: its old connection goes
  return kept;
}

void keep_scan(const std::string& key, KeptScan kept) {
  std::lock_guard guard(kept_scans_mutex());
  kept_scans().insert_or_assign(key, std::move(kept));
}

std::optional<std::int64_t> data_version(const sql::Connection& connection) {
  auto version =
      connection.query_row("PRAGMA data_version", {}, [](const sql::Statement& row) { return row.get_i64(0); });
  if (!version) return std::nullopt;
  return *version;
}

std::int64_t clamp_list_limit(std::optional<std::uint64_t> limit) {
  if (!limit) return 500;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(*limit, 2000));
}

}  // namespace

core::Result<std::vector<fs::path>> collect_workspace_files(const fs::path& root, std::vector<std::string>* skipped) {
  std::vector<std::string> stack{root.string()};
  std::vector<std::string> files;
  // A folder below the root that cannot be read is passed by (and named) when the caller takes note.
  auto unreadable = [&](const std::string& folder, int error) -> core::Status {
    if (skipped == nullptr || folder == root.string()) return core::fail(core::files::os_error_text(error));
    skipped->push_back(core::text::lossy_utf8(folder.substr(std::min(folder.size(), root.string().size() + 1))) +
                       ": " + core::files::os_error_text(error));
    return {};
  };
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
      if (auto passed = unreadable(folder, errno); !passed) return core::fail(passed.error());
      continue;
    }
    std::string prefix = folder;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    while (true) {
      errno = 0;
      dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        int error = errno;
        ::closedir(dir);
        if (error != 0) {
          if (auto passed = unreadable(folder, error); !passed) return core::fail(passed.error());
        }
        break;
      }
      std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      if (is_skipped_name(core::text::lossy_utf8(name))) continue;
      std::string full = prefix + std::string(name);
      // The entry's own type, links not followed; only a file system that does not report it
      // costs a metadata read.
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat info {};
        if (::lstat(full.c_str(), &info) != 0) continue;
        type = S_ISREG(info.st_mode) ? DT_REG : S_ISDIR(info.st_mode) ? DT_DIR : DT_UNKNOWN;
      }
      if (type == DT_REG) {
        files.push_back(std::move(full));
      } else if (type == DT_DIR) {
        stack.push_back(std::move(full));
      }
    }
  }
  std::stable_sort(files.begin(), files.end(), component_less);
  std::vector<fs::path> paths;
  paths.reserve(files.size());
  for (auto& f : files) paths.emplace_back(std::move(f));
  return paths;
}

namespace {

// The shared `vessa_id`s of which some row is not yet marked as a duplicate; read only.
core::Result<std::vector<std::string>> duplicate_vessa_ids_to_mark(const sql::Connection& connection,
                                                                   const std::string& workspace_id) {
  return connection.query_all(
      "SELECT vessa_id FROM workspace_files WHERE workspace_id = ?1 AND vessa_id IS NOT NULL AND vessa_id <> '' "
      "GROUP BY vessa_id HAVING COUNT(*) > 1 AND SUM(conflict_status IS NOT 'duplicate_vessa_id' OR "
      "index_status IS NOT 'conflict') > 0",
      {workspace_id}, [](const sql::Statement& row) { return row.get_text(0); });
}

}  // namespace

core::Status mark_duplicate_vessa_ids(const sql::Connection& connection, const std::string& workspace_id,
                                      std::unordered_set<std::string>* marked) {
  auto values = connection.query_all(
      "SELECT vessa_id FROM workspace_files WHERE workspace_id = ?1 AND vessa_id IS NOT NULL AND vessa_id <> '' "
      "GROUP BY vessa_id HAVING COUNT(*) > 1",
      {workspace_id}, [](const sql::Statement& row) { return row.get_text(0); });
  if (!values) return core::fail(values.error());
  for (const auto& value : *values) {
    // Rows already marked keep their row as it is.
    auto changed = connection.query_all(
        "UPDATE workspace_files SET conflict_status = 'duplicate_vessa_id', index_status = 'conflict' "
        "WHERE workspace_id = ?1 AND vessa_id = ?2 AND (conflict_status IS NOT 'duplicate_vessa_id' OR "
        "index_status IS NOT 'conflict') RETURNING id",
        {workspace_id, value}, [](const sql::Statement& row) { return row.get_text(0); });
    if (!changed) return core::fail(changed.error());
    if (marked) marked->insert(changed->begin(), changed->end());
  }
  return {};
}

core::Result<std::uint64_t> count_workspace_conflicts(const sql::Connection& connection,
                                                      const std::string& workspace_id) {
  auto count = connection.query_row(
      "SELECT COUNT(*) FROM workspace_files WHERE workspace_id = ?1 AND conflict_status IS NOT NULL", {workspace_id},
      [](const sql::Statement& row) { return row.get_i64(0); });
  if (!count) return core::fail(count.error());
  return static_cast<std::uint64_t>(*count < 0 ? 0 : *count);
}

core::Result<DesktopWorkspaceScanResult> scan_workspace(const Database& db, const std::string& workspace_id) {
  auto one_at_a_time = lock_workspace_scan(db, workspace_id);
  // The connection an earlier scan of this workspace kept, when it is still of the same file.
  auto resolved = db.path();
  if (!resolved) return core::fail(resolved.error());
  const std::string kept_key = resolved->string() + '\n' + workspace_id;
  const auto identity = core::files::identity_of(*resolved);
  std::optional<std::int64_t> settled_version;
  std::optional<sql::Connection> kept_connection;
  if (identity) {
    if (auto kept = take_kept_scan(kept_key, *identity);
        kept && prepare_local_connection(db.given(), kept->connection)) {
      kept_connection.emplace(std::move(kept->connection));
      settled_version = kept->settled_version;
    }
  }
  if (!kept_connection) {
    auto opened = db.connect();
    if (!opened) return core::fail(opened.error());
    kept_connection.emplace(std::move(*opened));
  }
  sql::Connection* connection = &*kept_connection;
  // Nothing committed by anyone else since the last scan's syncs ended.
  const bool settled = settled_version && data_version(*connection) == settled_version;
  std::size_t rows_changed = 0;
  std::unordered_set<std::string> changed_ids;  // rows this scan wrote
  auto loaded = get_workspace_by_id(*connection, workspace_id);
  if (!loaded) return core::fail(loaded.error());
  if (!*loaded) return core::fail("workspace not found");
  DesktopWorkspaceRecord workspace = std::move(**loaded);

  auto status = validate_workspace_root(workspace.root_path);
  if (!status) return core::fail(status.error());
  if (*status != kWorkspaceAvailable) {
    const std::string error = "workspace is not available";
    auto recorded = connection->execute(
        "UPDATE workspaces SET status = ?2, last_error = ?3, updated_at = ?4 WHERE id = ?1",
        {workspace_id, *status, error, core::current_timestamp()});
    if (!recorded) return core::fail(recorded.error());
    workspace.status = *status;
    workspace.last_error = error;
    return DesktopWorkspaceScanResult{std::move(workspace), 0, 0, 0};
  }

  // What the scan passes by, each named with its reason (kept as the workspace's last error).
  std::vector<std::string> skipped;
  auto files = collect_workspace_files(workspace.root_path, &skipped);
  if (!files) return core::fail(files.error());
  std::string below_root = workspace.root_path;
  if (below_root.empty() || below_root.back() != '/') below_root += '/';

  DesktopWorkspaceScanResult result;
  std::unordered_set<std::string> seen;
  seen.reserve(files->size() * 2);
  {
    WorkspaceIndexer indexer(*connection, workspace, true, WorkspaceIndexer::Mode::Scan);
    if (auto loaded_rows = indexer.preload(settled); !loaded_rows) return core::fail(loaded_rows.error());
    for (const auto& file : *files) {
      // A stored path must name the file again: a name that is not UTF-8 or holds a backslash would
      // be stored changed, and its row could not be opened.
      const std::string& native = file.native();
      const std::string_view name_below =
          std::string_view(native).substr(native.starts_with(below_root) ? below_root.size() : 0);
      if (!core::text::is_valid_utf8(name_below) || name_below.find('\\') != std::string_view::npos) {
        skipped.push_back(core::text::lossy_utf8(name_below) + ": " +
                          (core::text::is_valid_utf8(name_below) ? "name holds a backslash" : "name is not UTF-8"));
        continue;
      }
      // A collected path is the root's text followed by whole names, none empty or ".": the part
      // below the root is already the relative path that workspace_relative_path would make of it.
      auto relative = native.starts_with(below_root) ? core::Result<std::string>(std::string(name_below))
                                                     : workspace_relative_path(workspace.root_path, file);
      if (!relative) return core::fail(relative.error());
      seen.insert(*relative);
      auto stored = indexer.index_collected(file, *relative);
      if (!stored) {
        // The file's own failure is the answer; what was indexed before it is kept when it can be.
        (void)indexer.finish();
        return core::fail(stored.error());
      }
      if (*stored) ++result.indexed;
      if (indexer.unreadable()) skipped.push_back(*relative + ": " + *indexer.unreadable());
    }

    // Rows of files that were not collected, in one short batch with the duplicate marks.
    auto marked = [&]() -> core::Status {
      struct StoredPath {
        std::string id, relative_path, index_status;
        std::optional<std::string> conflict_status;
      };
      auto stored = connection->query_all(
          "SELECT id, relative_path, index_status, conflict_status FROM workspace_files WHERE workspace_id = ?1",
          {workspace_id}, [](const sql::Statement& row) -> core::Result<StoredPath> {
            auto id = row.get_text(0);
            if (!id) return core::fail(id.error());
            auto path = row.get_text(1);
            if (!path) return core::fail(path.error());
            auto status = row.get_text(2);
            if (!status) return core::fail(status.error());
            auto conflict = row.get_opt_text(3);
            if (!conflict) return core::fail(conflict.error());
            return StoredPath{std::move(*id), std::move(*path), std::move(*status), std::move(*conflict)};
          });
      if (!stored) return core::fail(stored.error());
      // The write lock only when there is something to write: a rescan that finds nothing changed
      // writes nothing here.
      auto duplicated = duplicate_vessa_ids_to_mark(*connection, workspace_id);
      if (!duplicated) return core::fail(duplicated.error());
      const bool to_mark = !duplicated->empty() || std::any_of(stored->begin(), stored->end(), [&](const StoredPath& row) {
        return !seen.contains(row.relative_path) &&
               !(row.index_status == "deleted" && row.conflict_status && *row.conflict_status == "deleted");
      });
      if (!to_mark) {
        for (const auto& row : *stored) result.removed += seen.contains(row.relative_path) ? 0 : 1;
        return {};
      }
      if (auto opened = indexer.begin_write(); !opened) return opened;
      std::vector<std::string> gone;  // files deleted since the last scan
      for (const auto& row : *stored) {
        if (seen.contains(row.relative_path)) continue;
        ++result.removed;
        if (row.index_status == "deleted" && row.conflict_status && *row.conflict_status == "deleted") continue;
        auto done = connection->execute(
            "UPDATE workspace_files SET index_status = 'deleted', conflict_status = 'deleted', updated_at = ?3 "
            "WHERE workspace_id = ?1 AND relative_path = ?2",
            {workspace_id, row.relative_path, core::current_timestamp()});
        if (!done) return core::fail(done.error());
        ++rows_changed;
        changed_ids.insert(row.id);
        if (row.index_status != "deleted") gone.push_back(row.id);
      }
      // A deleted file leaves the search results (a rebuild of the index leaves its row out too).
      if (auto removed = remove_workspace_search_rows(*connection, gone); !removed) return removed;
      return mark_duplicate_vessa_ids(*connection, workspace_id, &changed_ids);
    }();
    auto finished = indexer.finish();
    if (!marked) return core::fail(marked.error());
    if (!finished) return core::fail(finished.error());
    changed_ids.insert(indexer.written_ids().begin(), indexer.written_ids().end());
    rows_changed += indexer.rows_written() + changed_ids.size();
  }
  // Only this scan's own writes since the last syncs: those syncs' work stands for every other file.
  const bool only_own_changes = settled && data_version(*connection) == settled_version;
  const bool syncs_needed = !only_own_changes || rows_changed != 0;

  auto conflicts = count_workspace_conflicts(*connection, workspace_id);
  if (!conflicts) return core::fail(conflicts.error());
  result.conflicts = *conflicts;

  std::string now = core::current_timestamp();
  auto recorded = connection->execute(
      "UPDATE workspaces SET status = 'available', last_scan_at = ?2, last_error = ?3, updated_at = ?2 WHERE id = ?1",
      {workspace_id, now, sql::param(skipped_note(skipped))});
  if (!recorded) return core::fail(recorded.error());
  auto reloaded = get_workspace_by_id(*connection, workspace_id);
  if (!reloaded) return core::fail(reloaded.error());
  if (!*reloaded) return core::fail("workspace not found after scan");
  result.workspace = std::move(**reloaded);

  // The syncs open their own connections; their outcome never changes the scan's. Only syncs that
  // both succeeded leave a settled state behind.
  if (syncs_needed) {
    auto intelligence = only_own_changes ? sync_workspace_intelligence_for_files(db, workspace_id, changed_ids)
                                         : sync_workspace_intelligence(db, workspace_id);
    auto research = only_own_changes ? sync_workspace_research_for_files(db, workspace_id, changed_ids)
                                     : sync_workspace_research(db, workspace_id);
    settled_version.reset();
    if (intelligence && research) settled_version = data_version(*connection);
  }
  if (identity) keep_scan(kept_key, KeptScan{std::move(*kept_connection), *identity, settled_version});
  return result;
}

core::Result<std::vector<DesktopWorkspaceFileRecord>> desktop_list_workspace_conflicts(
    const Database& db, const std::optional<std::string>& workspace_id, std::optional<std::uint64_t> limit) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  auto given_or_active = given_or_active_workspace_id(db, workspace_id);
  if (!given_or_active) return core::fail(given_or_active.error());
  // No workspace to list (none active, or an active one without an id) is an empty list, not an error.
  if (!*given_or_active || (*given_or_active)->empty()) return std::vector<DesktopWorkspaceFileRecord>{};
  const std::string id = std::move(**given_or_active);
  std::string query = "SELECT * FROM workspace_files WHERE workspace_id = ?1 AND conflict_status IS NOT NULL ORDER BY " +
                      stamp_order_key("updated_at") + " DESC, relative_path ASC LIMIT ?2";
  return connection->query_all(query, {id, clamp_list_limit(limit)}, workspace_file_from_row);
}

}  // namespace vessa::viewpoint_store::domain
