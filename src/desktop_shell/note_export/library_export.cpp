// The whole-library export: folder, notes of the chosen layout, README, manifest and snapshots.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <utility>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "desktop_shell/note_export/library_writer.hpp"
#include "viewpoint_store/database.hpp"
#include "desktop_shell/note_export/helpers.hpp"
#include "desktop_shell/note_export/markdown.hpp"
#include "desktop_shell/note_export/note_export.hpp"
#include "desktop_shell/note_export/obsidian.hpp"
#include "desktop_shell/restore.hpp"
#include "desktop_shell/base/storage_scan.hpp"

namespace vessa::desktop_shell::note_export {
namespace fs = std::filesystem;
namespace store = viewpoint_store;
using core::Json;

namespace {
// The indexes into `n` follow the order of kQueries, from 0 for viewpoints to 5 for articles.
std::string readme(bool vault, const LibraryCounts& n) {
  std::string out = vault ? "# vessamark Obsidian Vault\n\n- 目标：Obsidian Vault\n" : "# vessamark 本地导出\n\n- 目标：Markdown 文件目录\n";
  out += "- 观点：" + std::to_string(n[0]) + "\n";
  out += "- 批注：" + std::to_string(n[1]) + "\n";
  out += "- 闪卡：" + std::to_string(n[2]) + "\n";
  out += "- 论文：" + std::to_string(n[3]) + "\n";
  out += "- 图书：" + std::to_string(n[4]) + "\n";
  out += "- 文章：" + std::to_string(n[5]) + "\n\n";
  out += vault ? "当前目录既可直接作为 Obsidian vault 打开，也保留了 `manifest.json` 与 `snapshots/*.json` "
                 "以继续支持恢复链；关键 note 正文会显式写出来源类型、来源 ID 与引用链。\n"
               : "观点与批注的 Markdown 会携带引用链，观点 / 批注 / 闪卡会显式写出来源类型与来源 "
                 "ID，方便在离线导出包里继续追溯本地证据。\n";
  out += "本次导出会保留本地优先资产，不会触碰云端状态。\n";
  return out;
}

// `preferences` is written out as given, so the caller has to remove credentials beforehand.
Json manifest(bool vault, const std::string& db_path, const DesktopPreferences& preferences, const LibraryCounts& n) {
  Json counts = Json::object();
  counts["annotations"] = n[1];
  counts["articles"] = n[5];
  counts["books"] = n[4];
  counts["flashcards"] = n[2];
  counts["papers"] = n[3];
  counts["viewpoints"] = n[0];
  Json snapshots = Json::object();
  // These paths are relative to the export folder and must match the files LibraryStream writes,
  // which are named after the keys in kQueries. A kind renamed there has to be renamed here too.
  for (const char* kind : {"annotations", "articles", "books", "flashcards", "papers", "viewpoints"})
    snapshots[kind] = std::string("snapshots/") + kind + ".json";
  snapshots["bundle"] = "snapshots/export-bundle.json";
  Json target = Json::object();
  target["format"] = vault ? "obsidian-vault" : "markdown-directory";
  target["id"] = vault ? "obsidian-vault" : "markdown-files";
  target["label"] = vault ? "Obsidian Vault" : "Markdown 文件";
  Json out = Json::object();
  out["counts"] = std::move(counts);
  out["dbPath"] = db_path;
  out["exportedAt"] = core::current_timestamp();
  // Through the generic value, so the keys stand in byte order at every level.
  out["preferences"] = Json::parse(to_json(preferences).dump());
  out["snapshots"] = std::move(snapshots);
  out["target"] = std::move(target);
  out["version"] = 2;
  return out;
}
}  // namespace

namespace {
// Pads after each line break but not before the first line, which the caller has already placed.
// At level 1 "{\n}" becomes "{\n  }". This cannot alter a JSON string, because JSON writes line
// breaks inside strings as escapes.
void append_indented(std::string& out, std::string_view text, std::size_t level) {
  const std::string pad(2 * level, ' ');
  for (std::size_t at = 0;;) {
    const std::size_t eol = text.find('\n', at);
    if (eol == std::string_view::npos) {
      out.append(text.substr(at));
      return;
    }
    out.append(text.substr(at, eol + 1 - at));
    out += pad;
    at = eol + 1;
  }
}

std::string indent_lines(std::string_view text, std::size_t level) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  append_indented(out, text, level);
  return out;
}

// How one kind is read from the database. Table, columns and order column are joined into SQL text
// unquoted, so they have to be constants and not input. `columns` is a view and does not own its
// text, which must live as long as the array below.
struct KindQuery {
  const char* key;    // the snapshot's key and the per-kind file's name
  const char* table;
  std::string_view columns;
  const char* order_column;
};

// The position in this array is the kind's number: LibraryCounts is indexed by it and kind() picks
// the row mapper by it. A new order here needs the same order there, in readme and in manifest.
const KindQuery kQueries[] = {
    {"viewpoints", "viewpoints", store::viewpoint_table().select_list, "updated_at"},
    {"annotations", "annotations", store::annotation_table().select_list, "updated_at"},
    {"flashcards", "flashcards", store::flashcard_table().select_list, "updated_at"},
    {"papers", "papers", store::paper_table().select_list, "created_at"},
    {"books", "books", store::book_table().select_list, "created_at"},
    {"articles", "local_article_captures", store::article_table().select_list, "created_at"},
};

// The library read in one read transaction (one consistent state), row by row: each record goes to the
// layout's writer, to its per-kind snapshot file and to the bundle, and is dropped.
class LibraryStream {
 public:
  LibraryStream(const fs::path& folder, LibraryWriter& writer, ExportFiles files)
      : folder_(folder), writer_(writer), files_(files) {}

  core::Result<LibraryCounts> run(const std::string& db_path, const DesktopPreferences& preferences) {
    auto connection = store::local_connection(db_path);
    if (!connection) return core::fail(connection.error());
    // A deferred transaction fixes its view of the database at the first SELECT, here the first
    // COUNT. `read` has to stay in scope until the last row is read, so that counts and rows
    // agree.
    auto read = core::sqlite::Transaction::begin(*connection, core::sqlite::Transaction::Mode::Deferred);
    if (!read) return core::fail(read.error());
    LibraryCounts counts{};
    for (int k = 0; k < 6; ++k) {
      auto n = connection->query_row(std::string("SELECT COUNT(*) FROM ") + kQueries[k].table, {},
                                     [](const core::sqlite::Statement& row) { return row.get_i64(0); });
      if (!n) return core::fail(n.error());
      counts[k] = static_cast<std::size_t>(*n);
    }
    if (auto made = make_folder(folder_ / "snapshots"); !made) return core::fail(made.error());
    if (auto b = writer_.begin(counts); !b) return core::fail(b.error());
    auto bundle = StreamedFile::open(folder_ / "snapshots" / "export-bundle.json", files_);
    if (!bundle) return core::fail(bundle.error());
    // "preferences" opens the bundle, so each kind after it can begin with a comma without asking
    // whether it is the first.
    if (auto w = bundle->append("{\n  \"preferences\": " + indent_lines(core::json::write_pretty(to_json(preferences)), 1));
        !w)
      return core::fail(w.error());
    // Counts the rows actually exported. These numbers are returned and end up in the README and
    // the manifest, while the earlier counts go to the layout's writer.
    LibraryCounts written{};
    for (int k = 0; k < 6; ++k) {
      auto kind_count = kind(*connection, k, *bundle);
      if (!kind_count) return core::fail(kind_count.error());
      written[k] = *kind_count;
    }
    if (auto w = bundle->append("\n}"); !w) return core::fail(w.error());
    if (auto closed = bundle->close(); !closed) return core::fail(closed.error());
    if (auto f = writer_.finish(); !f) return core::fail(f.error());
    return written;
  }

 private:
  // Each mapper returns its own record type, so the choice is a switch over the index and not a
  // field of kQueries. The default case stands for 5, the articles.
  core::Result<std::size_t> kind(const core::sqlite::Connection& connection, int k, StreamedFile& bundle) {
    switch (k) {
      case 0: return kind_of(connection, k, bundle, store::row_to_viewpoint);
      case 1: return kind_of(connection, k, bundle, store::row_to_annotation);
      case 2: return kind_of(connection, k, bundle, store::row_to_flashcard);
      case 3: return kind_of(connection, k, bundle, store::row_to_paper);
      case 4: return kind_of(connection, k, bundle, store::row_to_book);
      default: return kind_of(connection, k, bundle, store::row_to_article);
    }
  }

  // The JSON of a run of records, as the per-kind array (level 0) and the bundle's (level 1) hold it.
  template <class R>
  static std::pair<std::string, std::string> json_pieces(const std::vector<R>& records, bool first) {
    // This runs on the writer threads and therefore uses nothing but its arguments. Each record is
    // turned into text once and then indented twice, for the file and for the bundle.
    std::pair<std::string, std::string> out;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const std::string pretty = core::json::write_pretty(store::to_json(records[i]));
      // The separator stands before a record, never after it, so a run needs no knowledge of
      // whether another follows. Only the first record of the whole kind goes without the comma.
      const char* separator = first && i == 0 ? "\n" : ",\n";
      out.first += separator;
      out.first += "  ";
      append_indented(out.first, pretty, 1);
      out.second += separator;
      out.second += "    ";
      append_indented(out.second, pretty, 2);
    }
    return out;
  }

  // Rows are read, named and handed to the layout here in order; their JSON is made in runs on the
  // writer threads and appended in order as the runs come back.
  template <class R>
  core::Result<std::size_t> kind_of(const core::sqlite::Connection& connection, int k, StreamedFile& bundle,
                                    core::Result<R> (*map)(const core::sqlite::Statement&)) {
    // Together these bound the memory used: after each hand-over at most eight runs, or 1024
    // records, are still pending besides the run being filled.
    constexpr std::size_t kRun = 128, kRunsInFlight = 8;
    const KindQuery& q = kQueries[k];
    auto file = StreamedFile::open(folder_ / "snapshots" / (std::string(q.key) + ".json"), files_);
    if (!file) return core::fail(file.error());
    if (auto w = bundle.append(std::string(",\n  \"") + q.key + "\": ["); !w) return core::fail(w.error());
    if (auto w = file->append("["); !w) return core::fail(w.error());
    // The rowid breaks ties, so records with equal timestamps come out in a settled order.
    auto statement = connection.prepare("SELECT " + std::string(q.columns) + " FROM " + q.table + " ORDER BY " +
                                        core::timestamp_order_sql(q.order_column) + " DESC, rowid ASC");
    if (!statement) return core::fail(statement.error());

    std::deque<std::future<std::pair<std::string, std::string>>> pending;
    // Takes the oldest run first and waits for it, so the files keep the order of reading
    // whichever thread finishes earlier. A `keep` of 0 waits for all of them.
    auto drain = [&](std::size_t keep) -> core::Status {
      while (pending.size() > keep) {
        auto [own, in_bundle] = pending.front().get();
        pending.pop_front();
        if (auto w = file->append(own); !w) return w;
        if (auto w = bundle.append(in_bundle); !w) return w;
      }
      return {};
    };
    std::vector<R> run;
    std::size_t n = 0;
    auto send = [&]() -> core::Status {
      if (run.empty()) return {};
      // `n` already includes this run, so the two are equal only when nothing was sent before.
      // With 300 rows the sends happen at n = 128, 256 and 300 with runs of 128, 128 and 44, and
      // only the first matches. This must be worked out before `run` is moved away.
      const bool first = n == run.size();
      // A packaged_task can only be moved; the shared pointer makes the lambda below copyable and
      // keeps the task alive until it has run.
      auto task = std::make_shared<std::packaged_task<std::pair<std::string, std::string>()>>(
          [records = std::move(run), first] { return json_pieces(records, first); });
      // A moved-from vector has unspecified contents, so it is reset before the next records go
      // in.
      run = {};
      pending.push_back(task->get_future());
      if (auto s = files_.run([task] { (*task)(); }); !s) return s;
      return drain(kRunsInFlight);
    };
    // This starts as success and tests true until an error is stored in it, so `while (failed)`
    // means "while all goes well" and `!failed` means an error has occurred.
    core::Status failed;
    while (failed) {
      auto more = statement->step();
      if (!more) {
        failed = core::fail(more.error());
        break;
      }
      if (!*more) break;
      auto record = map(*statement);
      if (!record) {
        failed = core::fail(record.error());
        break;
      }
      // The layout gets the record before it is moved into the run; the other way round it would
      // see an emptied one.
      if (auto added = writer_.add(*record); !added) {
        failed = added;
        break;
      }
      run.push_back(std::move(*record));
      ++n;
      if (run.size() >= kRun) failed = send();
    }
    // Hands over the last run, which is shorter than kRun. When the number of rows is a multiple
    // of kRun, `run` is empty and nothing is sent.
    if (failed) failed = send();
    // Every run handed over is waited for, even after a failure: its task holds this frame's streams.
    if (auto drained = drain(0); failed && !drained) failed = drained;
    if (!failed) return core::fail(failed.error());
    // A kind without records closes as "[]" on one line; otherwise the bracket gets a line of its
    // own.
    if (auto w = file->append(n == 0 ? "]" : "\n]"); !w) return core::fail(w.error());
    if (auto w = bundle.append(n == 0 ? "]" : "\n  ]"); !w) return core::fail(w.error());
    if (auto closed = file->close(); !closed) return core::fail(closed.error());
    return n;
  }

  fs::path folder_;
  // Borrowed: the caller owns the layout's writer and must keep it alive until run has returned.
  LibraryWriter& writer_;
  ExportFiles files_;
};

// ".{name}.{pid}-{random}.partial": where an export is written before it is renamed into place.
constexpr std::string_view kPartial = ".partial";

std::string random_hex() {
  // A ULID has 26 characters, the first ten of which encode the time, so its last ten come from
  // the random part.
  const std::string ulid = core::new_ulid();
  return ulid.substr(ulid.size() - 10);
}

// Folders left by an export that was killed: their writer's process is gone.
void remove_abandoned_partials(const fs::path& parent) {
  std::error_code ec;
  // An error ends the loop quietly, since an export can go on with old folders still lying there.
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with('.') || !name.ends_with(kPartial)) continue;
    // These prefixes must match the names desktop_export_markdown gives its folders. Other hidden
    // entries of the parent are left alone.
    if (!(name.starts_with(".export-") || name.starts_with(".obsidian-vault-"))) continue;
    // Starts just before the ".partial" suffix and finds the dot in front of the process id. In
    // ".export-X.4321-AB.partial" strtol then reads 4321 and stops at the "-".
    const std::size_t dot = name.rfind('.', name.size() - kPartial.size() - 1);
    if (dot == std::string::npos) continue;
    const long pid = std::strtol(name.c_str() + dot + 1, nullptr, 10);
    // Signal 0 is not delivered and only tests whether the process exists. Just ESRCH proves it
    // gone; with EPERM it runs under another user and its folder stays. The test for pid <= 0
    // comes first because kill treats such values as process groups. A name without a number gives
    // 0 and counts as abandoned.
    if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

// One sync of the file system that holds the folder: every file of the export is on disk before its
// folder is renamed into place.
core::Status sync_file_system(const fs::path& folder) {
  const core::files::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return core::fail(core::files::os_error_text(errno));
  if (::syncfs(fd.get()) != 0) return core::fail(core::files::os_error_text(errno));
  return {};
}

// Makes the rename into place durable. The export's files are already on disk (sync_file_system) and the
// folder is there under its name now, so a failure here is not reported: the export is complete.
void sync_folder(const fs::path& folder) {
  const core::files::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

// Moves the finished folder to `name` in `parent`, or to "name-2", "name-3", ... when taken: an export
// never writes into, or replaces, an earlier one.
core::Result<fs::path> publish(const fs::path& partial, const fs::path& parent, const std::string& name) {
  for (unsigned n = 1;; ++n) {
    const fs::path target = parent / (n == 1 ? name : name + "-" + std::to_string(n));
    // RENAME_NOREPLACE makes the check and the move one step, so two exports that end with the
    // same name cannot meet. A plain rename would replace an existing empty folder.
    if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      sync_folder(parent);
      return target;
    }
    // Only a taken name leads to the next number; any other error has to end the loop, which has
    // no limit of its own.
    if (errno != EEXIST && errno != ENOTEMPTY) return core::fail(core::files::os_error_text(errno));
  }
}
}  // namespace

core::Result<DesktopNoteExportResult> desktop_export_markdown(const std::string& export_path,
                                                              const std::optional<std::string>& target) {
  const bool vault = target && core::text::trim(*target) == "obsidian-vault";
  // Held until the function returns, so no other holder of the lock can change the state between
  // reading it here and writing it back at the end.
  auto lock = lock_shell_state();
  auto state = read_shell_state();
  if (!state) return core::fail(state.error());
  // Changes only the copy in memory. An export that fails on the way drops it, and the stored path
  // stays as it was.
  state->storage.export_path = export_path;
  normalize_storage_paths(state->storage);

  const fs::path parent(state->storage.export_path);
  const std::string name = std::string(vault ? "obsidian-vault" : "export") + "-" + core::current_filename_stamp();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return core::fail(core::files::os_error_text(ec.value()));
  remove_abandoned_partials(parent);

  // The export is written into a hidden folder beside its place, synced once and renamed into place: a
  // kill or a power cut at any point leaves either no export or a whole one, without a sync per file.
  const fs::path partial = parent / ("." + name + "." + std::to_string(::getpid()) + "-" + random_hex() + std::string(kPartial));
  // Unlike create_directories, mkdir fails when the folder exists, so the export surely starts in
  // a new and empty one.
  if (::mkdir(partial.c_str(), 0777) != 0) return core::fail(core::files::os_error_text(errno));
  // Removes the partial folder on each early return. It is declared before the file writer and so
  // destroyed after it, which matters because no write may still be running when the folder goes.
  struct Cleanup {
    fs::path path;
    bool keep = false;
    ~Cleanup() {
      std::error_code ignored;
      if (!keep) fs::remove_all(path, ignored);
    }
  } cleanup{partial};

  // Declared before the layout's writer, which is handed a pointer to it through `files` and is
  // therefore destroyed first.
  ParallelFileWriter file_writer;
  const ExportFiles files{.atomic = false, .writer = &file_writer};
  auto writer = vault ? obsidian_vault_writer(partial, core::current_timestamp(), files) : markdown_directory_writer(partial, files);
  // The exported preferences never carry a credential.
  const DesktopPreferences preferences = preferences_without_credentials(state->preferences);
  auto counts = LibraryStream(partial, *writer, files).run(state->storage.db_path, preferences);
  if (!counts) return core::fail(counts.error());

  // README and manifest come after the stream because they state how many records were really
  // written.
  if (auto w = files.write(partial / "README.md", readme(vault, *counts)); !w) return core::fail(w.error());
  if (auto w = files.write(partial / "manifest.json",
                           core::json::write_pretty(manifest(vault, state->storage.db_path, preferences, *counts)));
      !w)
    return core::fail(w.error());
  // Queued writes have to be finished before the sync, or files written later would not be covered
  // by it.
  if (auto w = file_writer.finish(); !w) return core::fail(w.error());
  if (auto synced = sync_file_system(partial); !synced) return core::fail(synced.error());
  auto published = publish(partial, parent, name);
  if (!published) return core::fail(published.error());
  cleanup.keep = true;

  // The export is already in place here. If saving the state fails, the call reports an error but
  // the folder stays.
  state->storage.last_exported_at = core::current_timestamp();
  if (auto w = write_shell_state(std::move(*state)); !w) return core::fail(w.error());

  DesktopNoteExportResult result;
  result.ok = true;
  result.message = vault ? "本地资料已写出到 Obsidian vault 目录。" : "本地资料已导出到 Markdown 目录。";
  // A path may hold bytes that are not valid UTF-8, while the result carries text.
  result.path = core::text::lossy_utf8(published->string());
  result.target = vault ? "obsidian-vault" : "markdown-files";
  result.target_label = vault ? "Obsidian Vault" : "Markdown 文件";
  return result;
}

// Works on its own copy, so the caller's settings keep their secrets. An empty secret stays empty,
// which still tells an unset one from a set one, and the fixed mask does not show the length.
// Webhook addresses are masked like tokens, since such an address alone is enough to post. Saving
// the returned settings would replace the real secrets with asterisks.
DesktopNoteExportSettings masked_note_export_settings(DesktopNoteExportSettings settings) {
  auto mask = [](std::string& secret) {
    if (!secret.empty()) secret = "********";
  };
  mask(settings.joplin.token);
  mask(settings.notion.token);
  mask(settings.flomo.webhook_url);
  mask(settings.feishu.webhook_url);
  return settings;
}

}  // namespace vessa::desktop_shell::note_export
