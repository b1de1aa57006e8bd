// The workspace scan: collect the folder's files, index each, mark vanished and duplicated rows,
// record the outcome, then run the intelligence and research syncs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <string_view>
#include <unordered_map>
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
//
// The scan keeps its rows too: while the file's count of changes to them is as it was when they were
// read again, they are what a rescan would load.
struct KeptScan {
  sql::Connection connection;
  core::files::FileIdentity identity;
  std::optional<std::int64_t> settled_version;  // data_version read once the last syncs were done
  std::optional<WorkspaceIndexer::Rows> rows;
  std::optional<std::int64_t> rows_generation;  // workspace_rows_generation() when `rows` were as stored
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

// A stored row as far as the marks after the files compare it.
struct StoredRow {
  std::string id, relative_path, index_status;
  std::optional<std::string> conflict_status;
};
struct StoredPath {
  const std::string* id;
  const std::string* relative_path;
  const std::string* index_status;
  const std::optional<std::string>* conflict_status;
  const std::optional<std::string>* vessa_id;  // rows in memory only
};

// As duplicate_vessa_ids_to_mark below, over rows in memory.
std::vector<std::string> duplicates_to_mark(const std::vector<StoredPath>& rows) {
  struct Count {
    std::size_t rows = 0;
    bool unmarked = false;
  };
  std::unordered_map<std::string_view, Count> counts;
  for (const auto& row : rows) {
    if (!*row.vessa_id || (*row.vessa_id)->empty()) continue;
    Count& count = counts[**row.vessa_id];
    ++count.rows;
    count.unmarked = count.unmarked || *row.conflict_status != "duplicate_vessa_id" || *row.index_status != "conflict";
  }
  std::vector<std::string> marked;
  for (const auto& [id, count] : counts) {
    if (count.rows > 1 && count.unmarked) marked.emplace_back(id);
  }
  return marked;
}

std::mutex& scan_times_mutex() {
  static std::mutex mutex;
  return mutex;
}
WorkspaceScanTimes& scan_times() {
  static WorkspaceScanTimes times;
  return times;
}

void record_scan_times(std::chrono::steady_clock::time_point began, std::chrono::steady_clock::time_point syncs_began) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard guard(scan_times_mutex());
  scan_times() = WorkspaceScanTimes{std::chrono::duration<double>(syncs_began - began).count(),
                                    std::chrono::duration<double>(now - syncs_began).count()};
}

std::int64_t clamp_list_limit(std::optional<std::uint64_t> limit) {
  if (!limit) return 500;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(*limit, 2000));
}

}  // namespace

WorkspaceScanTimes last_workspace_scan_times() {
  std::lock_guard guard(scan_times_mutex());
  return scan_times();
}

namespace {

struct WalkEntry {
  std::string name;
  bool folder = false;
  CollectedFile file;  // for a file
};

// A folder's entries in name order, with each file's metadata read relative to the folder; 0, or the
// errno of the failed open or read.
int read_folder(const std::string& folder, std::vector<WalkEntry>& entries) {
  int fd;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int error = errno;
      ::closedir(dir);
      if (error != 0) return error;
      break;
    }
    std::string_view name(entry->d_name);
    // Only plain ASCII names are passed by, so the bytes can be compared as they are.
    if (name == "." || name == ".." || is_skipped_name(name)) continue;
    // The entry's own type, links not followed; only a file system that does not report it costs a
    // metadata read.
    unsigned char type = entry->d_type;
    struct stat own {};
    bool have_own = false;
    if (type == DT_UNKNOWN) {
      if (::fstatat(fd, entry->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISREG(own.st_mode) ? DT_REG : S_ISDIR(own.st_mode) ? DT_DIR : DT_UNKNOWN;
      have_own = type == DT_REG;
    }
    if (type != DT_REG && type != DT_DIR) continue;
    WalkEntry item;
    item.name.assign(name);
    item.folder = type == DT_DIR;
    if (!item.folder) {
      ::clock_gettime(CLOCK_REALTIME, &item.file.read_at);
      if (have_own) {
        item.file.info = own;
      } else if (::fstatat(fd, entry->d_name, &item.file.info, 0) != 0) {
        item.file.stat_error = errno;
      }
    }
    entries.push_back(std::move(item));
  }
  std::sort(entries.begin(), entries.end(), [](const WalkEntry& a, const WalkEntry& b) { return a.name < b.name; });
  return 0;
}

// What the walk of one folder below the root found, in order.
struct WalkPart {
  std::vector<CollectedFile> files;
  std::vector<std::string> skipped;
  std::optional<std::string> error;  // a folder that could not be read, when none is passed by
};

// The files below `folder` (a folder below the root): each folder's entries in name order, each
// subfolder's entries before the next name, which is the order of the paths compared component by
// component as bytes. A folder that cannot be read is named in `skipped` when `passing`.
void walk_below(const std::string& root_text, const std::string& folder, bool passing, WalkPart& part) {
  struct Frame {
    std::string prefix;  // the folder's path and '/'
    std::vector<WalkEntry> entries;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&](const std::string& path) {
    Frame frame;
    if (int error = read_folder(path, frame.entries); error != 0) {
      const std::string reason = core::files::os_error_text(error);
      if (!passing) {
        part.error = reason;
        return false;
      }
      part.skipped.push_back(core::text::lossy_utf8(path.substr(std::min(path.size(), root_text.size() + 1))) + ": " +
                             reason);
      return true;
    }
    frame.prefix = path + '/';
    stack.push_back(std::move(frame));
    return true;
  };
  if (!enter(folder)) return;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    WalkEntry& entry = top.entries[top.next++];
    std::string path = top.prefix + entry.name;
    if (!entry.folder) {
      entry.file.path = std::move(path);
      part.files.push_back(std::move(entry.file));
    } else if (!enter(path)) {  // `top` may move as the stack grows: not used after this
      return;
    }
  }
}

}  // namespace

core::Result<std::vector<CollectedFile>> collect_workspace_entries(const fs::path& root,
                                                                   std::vector<std::string>* skipped) {
  const std::string root_text = root.string();
  std::vector<WalkEntry> top;
  if (int error = read_folder(root_text, top); error != 0) return core::fail(core::files::os_error_text(error));
  std::string prefix = root_text;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  // The root's folders are walked side by side, each on its own; their parts join in the root's order.
  std::vector<std::size_t> folders;
  for (std::size_t i = 0; i < top.size(); ++i) {
    if (top[i].folder) folders.push_back(i);
  }
  std::vector<WalkPart> parts(folders.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < folders.size();) {
      walk_below(root_text, prefix + top[folders[i]].name, skipped != nullptr, parts[i]);
    }
  };
  constexpr std::size_t kMaxWalkers = 4;
  const std::size_t helpers =
      std::min<std::size_t>({kMaxWalkers - 1, folders.size() / 2, std::max(1u, std::thread::hardware_concurrency()) - 1});
  std::vector<std::thread> walkers;
  for (std::size_t i = 0; i < helpers; ++i) {
    // A thread that cannot be had leaves its share to the others.
    try {
      walkers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (auto& walker : walkers) walker.join();

  std::vector<CollectedFile> files;
  std::size_t count = 0;
  for (const auto& part : parts) count += part.files.size();
  files.reserve(count + top.size());
  for (std::size_t i = 0, folder = 0; i < top.size(); ++i) {
    if (!top[i].folder) {
      top[i].file.path = prefix + top[i].name;
      files.push_back(std::move(top[i].file));
      continue;
    }
    WalkPart& part = parts[folder++];
    if (part.error) return core::fail(*part.error);
    if (skipped) skipped->insert(skipped->end(), part.skipped.begin(), part.skipped.end());
    std::move(part.files.begin(), part.files.end(), std::back_inserter(files));
  }
  return files;
}

core::Result<std::vector<fs::path>> collect_workspace_files(const fs::path& root, std::vector<std::string>* skipped) {
  auto entries = collect_workspace_entries(root, skipped);
  if (!entries) return core::fail(entries.error());
  std::vector<fs::path> paths;
  paths.reserve(entries->size());
  for (auto& entry : *entries) paths.emplace_back(std::move(entry.path));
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

// The same among the given ids only, one lookup each.
core::Result<std::vector<std::string>> duplicate_vessa_ids_to_mark_among(const sql::Connection& connection,
                                                                         const std::string& workspace_id,
                                                                         const std::set<std::string>& vessa_ids) {
  std::vector<std::string> marked;
  if (vessa_ids.empty()) return marked;
  auto count = connection.prepare(
      "SELECT COUNT(*) > 1 AND SUM(conflict_status IS NOT 'duplicate_vessa_id' OR index_status IS NOT 'conflict') > 0 "
      "FROM workspace_files WHERE workspace_id = ?1 AND vessa_id = ?2");
  if (!count) return core::fail(count.error());
  for (const auto& id : vessa_ids) {
    if (auto reset = count->reset(); !reset) return core::fail(reset.error());
    if (auto bound = count->bind_all({workspace_id, id}); !bound) return core::fail(bound.error());
    auto stepped = count->step();
    if (!stepped) return core::fail(stepped.error());
    auto to_mark = count->get_opt_i64(0);
    if (!to_mark) return core::fail(to_mark.error());
    if (*stepped && to_mark->value_or(0) != 0) marked.push_back(id);
  }
  (void)count->reset();
  return marked;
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
  const auto began = std::chrono::steady_clock::now();
  // The connection an earlier scan of this workspace kept, when it is still of the same file.
  auto resolved = db.path();
  if (!resolved) return core::fail(resolved.error());
  const std::string kept_key = resolved->string() + '\n' + workspace_id;
  const auto identity = core::files::identity_of(*resolved);
  std::optional<std::int64_t> settled_version;
  std::optional<sql::Connection> kept_connection;
  std::optional<WorkspaceIndexer::Rows> kept_rows;
  std::optional<std::int64_t> kept_generation;
  if (identity) {
    if (auto kept = take_kept_scan(kept_key, *identity);
        kept && prepare_local_connection(db.given(), kept->connection)) {
      kept_connection.emplace(std::move(kept->connection));
      settled_version = kept->settled_version;
      kept_rows = std::move(kept->rows);
      kept_generation = kept->rows_generation;
    }
  }
  if (!kept_connection) {
    auto opened = db.connect();
    if (!opened) return core::fail(opened.error());
    kept_connection.emplace(std::move(*opened));
  }
  sql::Connection* connection = &*kept_connection;
  // Every row the scan writes fires triggers, so each statement keeps a journal of the pages it
  // changes; past a few pages SQLite moves that journal to a temporary file and writes each page
  // there again. In memory it costs a copy.
  if (auto in_memory = connection->execute("PRAGMA temp_store = MEMORY"); !in_memory) {
    return core::fail(in_memory.error());
  }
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
  auto files = collect_workspace_entries(workspace.root_path, &skipped);
  if (!files) return core::fail(files.error());
  std::string below_root = workspace.root_path;
  if (below_root.empty() || below_root.back() != '/') below_root += '/';

  DesktopWorkspaceScanResult result;
  std::optional<std::int64_t> start_version;
  bool alone = false;        // no other writer committed between loading the rows and marking
  bool rows_reused = false;  // the rows are those the last scan kept
  bool wrote_marks = false;  // rows marked deleted or duplicated
  std::optional<std::uint64_t> in_memory_conflicts;
  std::vector<StoredRow> reread;
  std::optional<WorkspaceIndexer::Rows> rows_to_keep;
  std::optional<std::int64_t> rows_generation;
  std::unordered_set<std::string_view> seen;  // relative paths, in `files`' texts or `made_paths`
  std::vector<std::unique_ptr<std::string>> made_paths;
  std::size_t seen_rows = 0;  // collected files that have a row in the indexer's rows
  seen.reserve(files->size() * 2);
  {
    WorkspaceIndexer indexer(*connection, workspace, true, WorkspaceIndexer::Mode::Scan);
    // Read before the rows are: a commit by anyone else from here on shows as a change of it.
    start_version = data_version(*connection);
    std::optional<WorkspaceIndexer::Rows> reused;
    if (kept_rows && kept_generation && workspace_rows_generation(*connection) == kept_generation) {
      reused = std::move(kept_rows);
    }
    rows_reused = reused.has_value();
    if (auto loaded_rows = indexer.preload(settled, std::move(reused)); !loaded_rows) {
      return core::fail(loaded_rows.error());
    }
    // Files new since the last scan are read on other threads ahead of the writer. Only when there
    // are many: a rescan that finds most files as they were reads none of them.
    constexpr std::size_t kManyNew = 32;
    if (files->size() > indexer.stored_rows().size() + kManyNew) {
      std::vector<const CollectedFile*> new_files;
      for (const auto& file : *files) {
        if (!file.path.starts_with(below_root)) continue;
        if (!indexer.stored_rows().contains(file.path.substr(below_root.size()))) new_files.push_back(&file);
      }
      indexer.read_ahead(std::move(new_files));
    }
    for (const auto& file : *files) {
      // A stored path must name the file again: a name that is not UTF-8 or holds a backslash would
      // be stored changed, and its row could not be opened.
      const std::string& native = file.path;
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
                                                     : workspace_relative_path(workspace.root_path, fs::path(file.path));
      if (!relative) return core::fail(relative.error());
      if (native.starts_with(below_root)) {
        seen.insert(name_below);
      } else {
        seen.insert(*made_paths.emplace_back(std::make_unique<std::string>(*relative)));
      }
      auto stored = indexer.index_collected(file, *relative);
      if (!stored) {
        // The file's own failure is the answer; what was indexed before it is kept when it can be.
        (void)indexer.finish();
        return core::fail(stored.error());
      }
      if (*stored) ++result.indexed;
      if (*stored || indexer.stored_rows().contains(*relative)) ++seen_rows;
      if (indexer.unreadable()) skipped.push_back(*relative + ": " + *indexer.unreadable());
    }

    // Rows of files that were not collected, in one short batch with the duplicate marks.
    auto marked = [&]() -> core::Status {
      std::vector<StoredPath> queried;
      std::vector<std::string> duplicated;
      // With no other writer since the rows were loaded, they are what the indexer holds; otherwise they
      // are read again.
      alone = start_version && data_version(*connection) == start_version;
      if (alone) {
        for (const auto& [relative, row] : indexer.stored_rows()) {
          queried.push_back(StoredPath{&row.id, &relative, &row.index_status, &row.conflict_status, &row.vessa_id});
        }
        // Kept rows are those of a scan that marked every shared id: only an id a written row now
        // carries can need marking.
        constexpr std::size_t kFewRows = 64;
        if (!rows_reused || indexer.touched_ids().size() > kFewRows) {
          duplicated = duplicates_to_mark(queried);
        } else if (!indexer.touched_ids().empty()) {
          std::set<std::string> carried;
          for (const auto& [relative, row] : indexer.stored_rows()) {
            if (row.vessa_id && !row.vessa_id->empty() && indexer.touched_ids().contains(row.id)) {
              carried.insert(*row.vessa_id);
            }
          }
          auto listed = duplicate_vessa_ids_to_mark_among(*connection, workspace_id, carried);
          if (!listed) return core::fail(listed.error());
          duplicated = std::move(*listed);
        }
      } else {
        auto stored = connection->query_all(
            "SELECT id, relative_path, index_status, conflict_status FROM workspace_files WHERE workspace_id = ?1",
            {workspace_id}, [](const sql::Statement& row) -> core::Result<StoredRow> {
              StoredRow r;
              VESSA_TRY(r.id, row.get_text(0));
              VESSA_TRY(r.relative_path, row.get_text(1));
              VESSA_TRY(r.index_status, row.get_text(2));
              VESSA_TRY(r.conflict_status, row.get_opt_text(3));
              return r;
            });
        if (!stored) return core::fail(stored.error());
        reread = std::move(*stored);
        for (const auto& row : reread) {
          queried.push_back(StoredPath{&row.id, &row.relative_path, &row.index_status, &row.conflict_status, nullptr});
        }
        auto listed = duplicate_vessa_ids_to_mark(*connection, workspace_id);
        if (!listed) return core::fail(listed.error());
        duplicated = std::move(*listed);
      }
      auto marked_deleted = [](const StoredPath& row) {
        return *row.index_status == "deleted" && *row.conflict_status && **row.conflict_status == "deleted";
      };
      // The write lock only when there is something to write: a rescan that finds nothing changed
      // writes nothing here.
      // Each collected path is another row's: when as many of the indexer's rows were collected as it
      // holds, none is gone, and the rows need not be looked for one by one.
      const bool all_seen = alone && seen_rows == queried.size();
      const bool to_mark = !duplicated.empty() || (!all_seen && std::any_of(queried.begin(), queried.end(),
                                                                            [&](const StoredPath& row) {
                                                                              return !seen.contains(*row.relative_path) &&
                                                                                     !marked_deleted(row);
                                                                            }));
      if (!to_mark) {
        if (!all_seen) {
          for (const auto& row : queried) result.removed += seen.contains(*row.relative_path) ? 0 : 1;
        }
        return {};
      }
      wrote_marks = true;
      if (auto opened = indexer.begin_write(); !opened) return opened;
      std::vector<std::string> gone;  // files deleted since the last scan
      for (const auto& row : queried) {
        if (seen.contains(*row.relative_path)) continue;
        ++result.removed;
        if (marked_deleted(row)) continue;
        auto done = connection->execute(
            "UPDATE workspace_files SET index_status = 'deleted', conflict_status = 'deleted', updated_at = ?3 "
            "WHERE workspace_id = ?1 AND relative_path = ?2",
            {workspace_id, *row.relative_path, core::current_timestamp()});
        if (!done) return core::fail(done.error());
        ++rows_changed;
        changed_ids.insert(*row.id);
        if (*row.index_status != "deleted") gone.push_back(*row.id);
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
    if (alone && !wrote_marks) {
      in_memory_conflicts = 0;
      for (const auto& [relative, row] : indexer.stored_rows()) *in_memory_conflicts += row.conflict_status ? 1 : 0;
    }
    // The rows as stored now, for the next scan: only while this scan's writes are the only ones since
    // they were loaded, read again where it wrote.
    std::unordered_set<std::string> touched = changed_ids;
    touched.insert(indexer.touched_ids().begin(), indexer.touched_ids().end());
    auto rows = indexer.take_rows();
    if (start_version && reload_workspace_rows(*connection, workspace_id, touched, rows)) {
      const auto generation = workspace_rows_generation(*connection);
      if (generation && data_version(*connection) == start_version) {
        rows_to_keep = std::move(rows);
        rows_generation = generation;
      }
    }
  }
  // Only this scan's own writes since the last syncs: those syncs' work stands for every other file.
  const bool only_own_changes = settled && data_version(*connection) == settled_version;
  const bool syncs_needed = !only_own_changes || rows_changed != 0;

  if (in_memory_conflicts && data_version(*connection) == start_version) {
    result.conflicts = *in_memory_conflicts;
  } else {
    auto conflicts = count_workspace_conflicts(*connection, workspace_id);
    if (!conflicts) return core::fail(conflicts.error());
    result.conflicts = *conflicts;
  }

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
  const auto syncs_began = std::chrono::steady_clock::now();
  if (syncs_needed) {
    auto intelligence = only_own_changes ? sync_workspace_intelligence_for_files(db, workspace_id, changed_ids)
                                         : sync_workspace_intelligence(db, workspace_id);
    auto research = only_own_changes ? sync_workspace_research_for_files(db, workspace_id, changed_ids)
                                     : sync_workspace_research(db, workspace_id);
    settled_version.reset();
    if (intelligence && research) settled_version = data_version(*connection);
  }
  record_scan_times(began, syncs_began);
  // Rows changed since they were read again (the intelligence sync adopts the search rows it
  // replaced) are read once more after syncs, whose time this hardly adds to, and otherwise left for
  // the next scan to load. The count is read first, so a change during the reading only makes the
  // next scan load them again.
  const auto generation_now = workspace_rows_generation(*connection);
  if (generation_now != rows_generation || !generation_now) rows_to_keep.reset();
  if (!rows_to_keep && syncs_needed && generation_now) {
    if (auto loaded = load_workspace_rows(*connection, workspace_id)) {
      rows_to_keep = std::move(*loaded);
      rows_generation = generation_now;
    }
  }
  if (identity) {
    keep_scan(kept_key, KeptScan{std::move(*kept_connection), *identity, settled_version, std::move(rows_to_keep),
                                 rows_generation});
  }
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
