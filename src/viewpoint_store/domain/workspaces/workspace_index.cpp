// Indexing one workspace file: kind, metadata, hash, text, front matter, conflicts, the row and its
// search row.
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <cstdio>
#include <string_view>
#include <thread>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/workspaces/workspace_indexer.hpp"
#include "viewpoint_store/domain/workspaces/workspace_text.hpp"
#include "viewpoint_store/domain/workspaces/workspaces.hpp"
#include "viewpoint_store/rag/index.hpp"
#include "viewpoint_store/rag/unicode.hpp"
#include "viewpoint_store/domain/workspaces/workspace_paths.hpp"

namespace vessa::viewpoint_store::domain {

namespace sql = core::sqlite;
namespace fs = std::filesystem;

namespace {

constexpr auto kBatchBudget = std::chrono::milliseconds(150);
constexpr std::size_t kMaxPendingRows = 500;
constexpr std::size_t kMaxPendingBytes = 16u * 1024 * 1024;
// From this size on a file is read outside any batch and written in a batch of its own.
constexpr std::int64_t kLargeFileBytes = 1024 * 1024;

// Changes within this window of a read may share its time stamps, so they prove nothing. A file
// system that keeps whole seconds (or FAT's two) needs the wide window; one that keeps sub-second
// stamps takes them from the kernel's coarse clock, one tick (at most 10 ms) at a time, so a short
// window is enough and a file written just before a scan is settled by that scan.
constexpr std::int64_t kRacyWindowNs = 2'000'000'000;
constexpr std::int64_t kFineRacyWindowNs = 50'000'000;

// `now`: the clock read before the metadata was.
std::string stat_key_of(const struct stat& info, const timespec& now) {
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  // Whole-second stamps show as both times without nanoseconds; one with them proves finer stamps.
  const bool fine = info.st_mtim.tv_nsec != 0 || info.st_ctim.tv_nsec != 0;
  const std::int64_t window = fine ? kFineRacyWindowNs : kRacyWindowNs;
  if (ns(info.st_ctim) >= ns(now) - window || ns(info.st_mtim) >= ns(now) - window) return {};
  // size:mtime:ctime:inode:device, with one allocation (a rescan makes one per file).
  std::string key;
  key.reserve(5 * 21 + 4);
  char digits[24];
  auto put = [&](auto value) { key.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr); };
  put(static_cast<std::int64_t>(info.st_size));
  key += ':';
  put(ns(info.st_mtim));
  key += ':';
  put(ns(info.st_ctim));
  key += ':';
  put(static_cast<std::uint64_t>(info.st_ino));
  key += ':';
  put(static_cast<std::uint64_t>(info.st_dev));
  return key;
}

std::string status_pair(std::string_view index_status, const std::optional<std::string>& conflict_status) {
  return std::string(index_status) + "|" + conflict_status.value_or("");
}

// Whether `pair` is status_pair(index_status, conflict_status), without making it.
bool is_status_pair(std::string_view pair, std::string_view index_status,
                    const std::optional<std::string>& conflict_status) {
  const std::string_view conflict = conflict_status ? std::string_view(*conflict_status) : std::string_view();
  return pair.size() == index_status.size() + 1 + conflict.size() && pair.starts_with(index_status) &&
         pair[index_status.size()] == '|' && pair.ends_with(conflict);
}

struct KindInfo {
  const char* kind;
  const char* mime;  // nullptr: none
};

KindInfo kind_of(const std::optional<std::string>& extension) {
  if (!extension) return {"unknown", nullptr};
  static const struct {
    std::string_view ext;
    KindInfo info;
  } table[] = {
      {"md", {"markdown", "text/markdown"}},       {"mdx", {"markdown", "text/markdown"}},
      {"markdown", {"markdown", "text/markdown"}}, {"txt", {"text", "text/plain"}},
      {"pdf", {"pdf", "application/pdf"}},         {"epub", {"ebook", "application/epub+zip"}},
      {"mobi", {"ebook", nullptr}},                {"azw3", {"ebook", nullptr}},
      {"png", {"image", "image/png"}},             {"jpg", {"image", "image/jpeg"}},
      {"jpeg", {"image", "image/jpeg"}},           {"gif", {"image", "image/gif"}},
      {"svg", {"image", "image/svg+xml"}},         {"webp", {"image", "image/webp"}},
  };
  for (const auto& row : table) {
    if (row.ext == *extension) return row.info;
  }
  return {"unknown", nullptr};
}

struct NameParts {
  std::string file_name = "file";
  std::optional<std::string> stem;
  std::optional<std::string> extension;
};

// The last component's name, stem and lower-cased extension, split at the last dot as a path
// library does: ".env" has no extension, "notes." has the empty one.
NameParts name_parts(const fs::path& path) {
  NameParts parts;
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return parts;
  bool valid = core::text::is_valid_utf8(name);
  if (valid) parts.file_name = name;
  std::size_t dot = name.rfind('.');
  std::string stem = name;
  std::optional<std::string> extension;
  if (dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot + 1);
  }
  if (core::text::is_valid_utf8(stem)) parts.stem = stem;
  if (extension && core::text::is_valid_utf8(*extension)) parts.extension = core::text::ascii_lower(*extension);
  return parts;
}


// The Markdown body the reader blocks are made from: only an opening "---" + LF counts, and the
// body starts right after the next LF + "---"; an unclosed block keeps the whole text.
std::string markdown_reader_body(const std::string& text) {
  if (!text.starts_with("---\n")) return text;
  const auto close = text.find("\n---", 4);
  if (close == std::string::npos) return text;
  return text.substr(close + 4);
}

// The start of a delete of the search rows whose file id is what follows (closed by the caller's
// ")"): through the full-text table's store of the row values, whose file id column (c1) is indexed,
// as the table's own file id is not.
constexpr std::string_view kDeleteSearchRowsOf =
    "DELETE FROM rag_workspace_files_fts WHERE rowid IN (SELECT id FROM rag_workspace_files_fts_content WHERE c1 ";

constexpr std::string_view kRememberSearchRow =
    "INSERT INTO workspace_file_index_state (file_id, workspace_id, fts_rowid, source_key, search_hash, "
    "text_status, stat_key, written_status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(file_id) DO UPDATE "
    "SET workspace_id = excluded.workspace_id, fts_rowid = excluded.fts_rowid, source_key = excluded.source_key, "
    "search_hash = excluded.search_hash, text_status = excluded.text_status, stat_key = excluded.stat_key, "
    "written_status = excluded.written_status";

// A pieced file's note holds the hash of its pieces' hashes, in order: each piece's hash is what a
// later scan reads back from its row.
std::string pieces_hash(const std::vector<std::string>& hashes) {
  std::string joined;
  for (const auto& hash : hashes) joined += hash + "\n";
  return hash_content(joined);
}

bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The nearest offset at or before `at` that starts a character.
std::size_t char_start_before(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && utf8_continuation(text[at])) --at;
  return at;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> workspace_search_pieces(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  // A line end in the piece's last part is a better cut than the middle of a word.
  constexpr std::size_t kLineSearch = 64 * 1024;
  std::size_t start = 0;
  while (true) {
    if (text.size() - start <= kWorkspaceSearchPieceBytes) {
      pieces.emplace_back(start, text.size() - start);
      return pieces;
    }
    std::size_t end = start + kWorkspaceSearchPieceBytes;
    const std::size_t line = text.rfind('\n', end - 1);
    if (line != std::string_view::npos && line + 1 > end - kLineSearch) {
      end = line + 1;
    } else {
      end = char_start_before(text, end);
    }
    pieces.emplace_back(start, end - start);
    // The overlap is at least kWorkspaceSearchPieceOverlap bytes; the piece's size is far larger, so the
    // next start is always past this one.
    start = char_start_before(text, end - kWorkspaceSearchPieceOverlap);
  }
}

core::Result<std::string> workspace_relative_path(const fs::path& root, const fs::path& file) {
  // Whole components, as a path library strips a prefix: "." and empty components do not count.
  auto significant = [](const fs::path& p) {
    std::vector<std::string> parts;
    bool first = true;
    for (const auto& component : p) {
      std::string text = component.string();
      if (text.empty() || (text == "." && !first)) continue;
      first = false;
      parts.push_back(std::move(text));
    }
    return parts;
  };
  auto root_parts = significant(root);
  auto file_parts = significant(file);
  if (file_parts.size() < root_parts.size()) return core::fail("prefix not found");
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    if (root_parts[i] != file_parts[i]) return core::fail("prefix not found");
  }
  std::string relative;
  for (std::size_t i = root_parts.size(); i < file_parts.size(); ++i) {
    if (!relative.empty()) relative += '/';
    relative += file_parts[i];
  }
  relative = core::text::lossy_utf8(relative);
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  return relative;
}

// What a file's bytes give before any row is compared or written: made on a reading thread.
struct FileReading {
  core::Result<std::string> bytes;               // or why they could not be read
  std::string hash;                              // of `bytes`
  std::optional<std::string> decoded;            // a text or Markdown file's text, as text_file_content gives it
  std::optional<MarkdownFrontMatter> front_matter;  // a Markdown file's, parsed from `decoded`
  std::optional<std::string> front_matter_json;     // its block as the row stores it (the tree is not kept)
  // For a new file read ahead: the search text a text file, or a Markdown file's reader body, gives
  // in NFC, and its hash; the writer takes them when that is the text it stores.
  std::optional<std::string> search_nfc;
  std::string search_hash;
};

// A file's reading, the same on a reading thread as on the writer. `for_search`: the file has no
// row yet, so its search text is made too.
FileReading read_for_indexing(const std::string& path, std::string_view kind, bool for_search = false) {
  FileReading reading;
  reading.bytes = read_regular_file(path);
  if (!reading.bytes) return reading;
  reading.hash = hash_content(*reading.bytes);
  if (kind == "text" || kind == "markdown") reading.decoded = text_file_content(*reading.bytes);
  if (kind == "markdown" && reading.decoded) {
    reading.front_matter = parse_markdown_front_matter(*reading.decoded);
    // The row keeps the block as text only: its tree is let go here, off the writer's thread.
    if (reading.front_matter->front_matter) {
      reading.front_matter_json = core::json::write_compact(*reading.front_matter->front_matter);
      reading.front_matter->front_matter.reset();
    }
  }
  if (for_search && reading.decoded) {
    reading.search_nfc =
        rag::unicode::to_nfc(kind == "markdown" ? markdown_reader_body(*reading.decoded) : *reading.decoded);
    reading.search_hash = hash_content(*reading.search_nfc);
  }
  return reading;
}

// Reads the files a scan will index next on a few threads while the scan's one writer writes the rows
// of those before them. The threads keep at most a window of files (and of bytes) ahead of the
// writer, so a large folder is never held in memory whole.
struct WorkspaceIndexer::ReadAhead {
  static constexpr std::size_t kMaxThreads = 4;
  static constexpr std::size_t kWindowFiles = 256;
  static constexpr std::uint64_t kWindowBytes = 32u * 1024 * 1024;
  // Waiting threads are woken once the writer has freed this much of the window, not for every file
  // it takes: a wake-up costs the writer a system call and the threads a turn each.
  static constexpr std::size_t kRefillFiles = kWindowFiles / 4;
  static constexpr std::uint64_t kRefillBytes = kWindowBytes / 4;

  struct Slot {
    const CollectedFile* file = nullptr;
    std::string_view kind;
    bool done = false;
    std::optional<FileReading> reading;  // none: left to the writer
  };

  std::vector<Slot> slots;
  std::unordered_map<const CollectedFile*, std::size_t> at;
  std::mutex mutex;
  std::condition_variable ready;  // a slot was read
  std::condition_variable room;   // the writer moved on, or the reading ends
  std::size_t next = 0;           // the first slot no thread took yet
  std::size_t consumed = 0;       // slots before this the writer is past
  std::uint64_t held_bytes = 0;   // of the slots taken by threads and not yet by the writer
  std::size_t waiting = 0;        // threads waiting for room
  bool writer_waiting = false;
  bool stop = false;
  std::vector<std::thread> threads;

  static std::uint64_t size_of(const Slot& slot) { return static_cast<std::uint64_t>(slot.file->info.st_size); }

  void work() {
    while (true) {
      std::size_t i = 0;
      {
        std::unique_lock lock(mutex);
        ++waiting;
        room.wait(lock, [&] {
          next = std::max(next, consumed);
          return stop || next >= slots.size() ||
                 (next < consumed + kWindowFiles && (held_bytes < kWindowBytes || next == consumed));
        });
        --waiting;
        if (stop || next >= slots.size()) return;
        i = next++;
        held_bytes += size_of(slots[i]);
      }
      std::optional<FileReading> made;
      try {
        made = read_for_indexing(slots[i].file->path, slots[i].kind, true);
      } catch (const std::exception&) {
        made.reset();  // out of memory: the writer reads the file itself
      }
      bool wake = false;
      {
        std::lock_guard lock(mutex);
        if (i >= consumed) slots[i].reading = std::move(made);  // else the writer passed it by
        slots[i].done = true;
        wake = writer_waiting;
      }
      if (wake) ready.notify_one();
    }
  }

  // Moves the writer to slot `to`: the slots before it are never asked for again.
  void pass_to(std::size_t to) {
    for (; consumed < to; ++consumed) {
      Slot& slot = slots[consumed];
      if (consumed < next) held_bytes -= size_of(slot);
      slot.reading.reset();
    }
  }

  std::optional<FileReading> take(const CollectedFile* file) {
    auto found = at.find(file);
    if (found == at.end()) return std::nullopt;
    const std::size_t i = found->second;
    std::optional<FileReading> taken;
    bool wake = false;
    {
      std::unique_lock lock(mutex);
      if (i < consumed) return std::nullopt;
      pass_to(i);
      if (!slots[i].done) {
        // Whatever threads wait for room may take this one.
        if (waiting > 0) room.notify_all();
        writer_waiting = true;
        ready.wait(lock, [&] { return slots[i].done; });
        writer_waiting = false;
      }
      taken = std::move(slots[i].reading);
      pass_to(i + 1);
      const std::size_t ahead = next > consumed ? next - consumed : 0;
      wake = waiting > 0 &&
             (ahead == 0 || (ahead + kRefillFiles <= kWindowFiles && held_bytes + kRefillBytes <= kWindowBytes));
    }
    if (wake) room.notify_all();
    return taken;
  }

  ~ReadAhead() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    room.notify_all();
    for (auto& thread : threads) thread.join();
  }
};

void WorkspaceIndexer::read_ahead(std::vector<const CollectedFile*> files) {
  if (mode_ != Mode::Scan || read_ahead_) return;
  auto ahead = std::make_unique<ReadAhead>();
  for (const CollectedFile* file : files) {
    if (file->stat_error != 0 || !S_ISREG(file->info.st_mode) || file->info.st_size >= kLargeFileBytes) continue;
    const std::string_view kind = kind_of(name_parts(fs::path(file->path)).extension).kind;
    if (kind != "pdf" && kind != "text" && kind != "markdown" && kind != "ebook") continue;
    ahead->at.emplace(file, ahead->slots.size());
    ahead->slots.push_back(ReadAhead::Slot{file, kind});
  }
  // A few files are read as fast by the writer itself.
  constexpr std::size_t kFewFiles = 32;
  if (ahead->slots.size() < kFewFiles) return;
  const std::size_t count =
      std::min<std::size_t>(ReadAhead::kMaxThreads, std::max(2u, std::thread::hardware_concurrency()) - 1);
  for (std::size_t i = 0; i < count; ++i) {
    // A thread that cannot be had leaves its share to the others, or all of it to the writer.
    try {
      ahead->threads.emplace_back([raw = ahead.get()] { raw->work(); });
    } catch (const std::system_error&) {
      break;
    }
  }
  if (ahead->threads.empty()) return;
  read_ahead_ = std::move(ahead);
}

WorkspaceIndexer::WorkspaceIndexer(const sql::Connection& connection, const DesktopWorkspaceRecord& workspace,
                                   bool detect_external_change, Mode mode)
    : connection_(connection), workspace_(workspace), detect_external_change_(detect_external_change), mode_(mode) {}

// A caller that left early keeps what was indexed; finish() is the checked way, a destructor has no one
// to answer, so a failure here is only logged.
WorkspaceIndexer::~WorkspaceIndexer() {
  if (auto finished = finish(); !finished) std::fprintf(stderr, "[workspace-index] Error: %s\n", finished.error().c_str());
}

core::Result<sql::Statement*> WorkspaceIndexer::statement(int slot, std::string_view text) {
  if (statements_.size() <= static_cast<std::size_t>(slot)) statements_.resize(static_cast<std::size_t>(slot) + 1);
  auto& cached = statements_[static_cast<std::size_t>(slot)];
  if (!cached) {
    auto prepared = connection_.prepare(text);
    if (!prepared) return core::fail(prepared.error());
    cached.emplace(std::move(*prepared));
  } else if (auto reset = cached->reset(); !reset) {
    return core::fail(reset.error());
  }
  return &*cached;
}

core::Status WorkspaceIndexer::begin_write() {
  if (mode_ != Mode::Scan || transaction_) return {};
  auto transaction = sql::Transaction::begin(connection_);
  if (!transaction) return core::fail(transaction.error());
  transaction_.emplace(std::move(*transaction));
  batch_started_ = std::chrono::steady_clock::now();
  return {};
}

core::Status WorkspaceIndexer::commit_batch() {
  if (!transaction_) return {};
  auto committed = transaction_->commit();
  transaction_.reset();
  return committed;
}

core::Status WorkspaceIndexer::end_file() {
  bool over_budget = transaction_ && (large_written_ || std::chrono::steady_clock::now() - batch_started_ > kBatchBudget);
  large_written_ = false;
  if (mode_ == Mode::Single || pending_.size() >= kMaxPendingRows || pending_bytes_ >= kMaxPendingBytes ||
      over_budget) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  if (over_budget) return commit_batch();
  return {};
}

core::Status WorkspaceIndexer::finish() {
  read_ahead_.reset();
  auto flushed = flush();
  auto committed = commit_batch();
  if (!flushed) return flushed;
  if (!committed) return committed;
  if (mode_ == Mode::Scan) return sweep_pieces();
  return {};
}

namespace {

constexpr std::string_view kStoredRowColumns =
    "w.id, w.absolute_path, w.file_name, w.extension, w.mime_type, w.file_kind, w.size, w.mtime, w.content_hash, "
    "w.front_matter_json, w.title, w.source_url, w.vessa_id, w.index_status, w.conflict_status, w.relative_path";
constexpr std::string_view kStoredColumns =
    "w.id, w.absolute_path, w.file_name, w.extension, w.mime_type, w.file_kind, w.size, w.mtime, w.content_hash, "
    "w.front_matter_json, w.title, w.source_url, w.vessa_id, w.index_status, w.conflict_status, w.relative_path, "
    "s.fts_rowid, s.source_key, s.search_hash, s.text_status, s.stat_key, s.written_status "
    "FROM workspace_files w LEFT JOIN workspace_file_index_state s ON s.file_id = w.id WHERE w.workspace_id = ?1";

core::Result<std::pair<std::string, WorkspaceIndexer::Stored>> stored_from_row(const sql::Statement& row) {
  WorkspaceIndexer::Stored r;
  std::string relative;
  VESSA_TRY(r.id, row.get_text(0));
  VESSA_TRY(r.absolute_path, row.get_text(1));
  VESSA_TRY(r.file_name, row.get_text(2));
  VESSA_TRY(r.extension, row.get_opt_text(3));
  VESSA_TRY(r.mime_type, row.get_opt_text(4));
  VESSA_TRY(r.file_kind, row.get_text(5));
  VESSA_TRY(r.size, row.get_i64(6));
  VESSA_TRY(r.mtime, row.get_opt_text(7));
  VESSA_TRY(r.content_hash, row.get_opt_text(8));
  VESSA_TRY(r.front_matter_json, row.get_opt_text(9));
  VESSA_TRY(r.title, row.get_opt_text(10));
  VESSA_TRY(r.source_url, row.get_opt_text(11));
  VESSA_TRY(r.vessa_id, row.get_opt_text(12));
  VESSA_TRY(r.index_status, row.get_text(13));
  VESSA_TRY(r.conflict_status, row.get_opt_text(14));
  VESSA_TRY(relative, row.get_text(15));
  // What the search row was built from is only a hint: an unreadable value means "rebuild it".
  if (auto v = row.get_opt_i64(16)) r.fts_rowid = *v;
  if (auto v = row.get_opt_text(17)) r.source_key = *v;
  if (auto v = row.get_opt_text(18)) r.search_hash = *v;
  if (auto v = row.get_opt_text(19)) r.text_status = *v;
  if (auto v = row.get_opt_text(20); v && *v) r.stat_key = **v;
  if (auto v = row.get_opt_text(21); v && *v) r.written_status = **v;
  return std::pair{std::move(relative), std::move(r)};
}

}  // namespace

core::Result<WorkspaceIndexer::Rows> load_workspace_rows(const sql::Connection& connection,
                                                         const std::string& workspace_id) {
  WorkspaceIndexer::Rows loaded;
  // Two plain scans are much cheaper than the joined lookup per row.
  auto rows = connection.query_all(
      "SELECT " + std::string(kStoredRowColumns) +
          ", NULL, NULL, NULL, NULL, NULL, NULL FROM workspace_files w NOT INDEXED WHERE w.workspace_id = ?1",
      {workspace_id}, stored_from_row);
  if (!rows) return core::fail(rows.error());
  loaded.stored.reserve(rows->size() * 2);
  std::unordered_map<std::string, WorkspaceIndexer::Stored*> by_id;
  by_id.reserve(rows->size() * 2);
  for (auto& [relative, row] : *rows) {
    auto placed = loaded.stored.emplace(std::move(relative), std::move(row));
    by_id.emplace(placed.first->second.id, &placed.first->second);
  }
  auto states = connection.prepare(
      "SELECT file_id, fts_rowid, source_key, search_hash, text_status, stat_key, written_status "
      "FROM workspace_file_index_state WHERE workspace_id = ?1");
  if (!states) return core::fail(states.error());
  if (auto bound = states->bind(1, workspace_id); !bound) return core::fail(bound.error());
  while (true) {
    auto stepped = states->step();
    if (!stepped) return core::fail(stepped.error());
    if (!*stepped) break;
    auto id = states->get_text(0);
    if (!id) continue;
    auto found = by_id.find(*id);
    if (found == by_id.end()) continue;
    WorkspaceIndexer::Stored& r = *found->second;
    if (auto v = states->get_opt_i64(1)) r.fts_rowid = *v;
    if (auto v = states->get_opt_text(2)) r.source_key = *v;
    if (auto v = states->get_opt_text(3)) r.search_hash = *v;
    if (auto v = states->get_opt_text(4)) r.text_status = *v;
    if (auto v = states->get_opt_text(5); v && *v) r.stat_key = **v;
    if (auto v = states->get_opt_text(6); v && *v) r.written_status = **v;
  }
  auto pieces = connection.query_all(
      "SELECT file_id, fts_rowid FROM workspace_file_search_pieces WHERE workspace_id = ?1 "
      "ORDER BY file_id, piece, fts_rowid",
      {workspace_id}, [](const sql::Statement& row) -> core::Result<std::pair<std::string, std::int64_t>> {
        auto id = row.get_text(0);
        if (!id) return core::fail(id.error());
        auto rowid = row.get_i64(1);
        if (!rowid) return core::fail(rowid.error());
        return std::pair{std::move(*id), *rowid};
      });
  if (!pieces) return core::fail(pieces.error());
  for (auto& [id, rowid] : *pieces) loaded.pieces[id].push_back(rowid);
  return loaded;
}

core::Status reload_workspace_rows(const sql::Connection& connection, const std::string& workspace_id,
                                   const std::unordered_set<std::string>& file_ids, WorkspaceIndexer::Rows& rows) {
  if (file_ids.empty()) return {};
  // Many rows are read faster in one pass than one at a time.
  if (file_ids.size() * 4 > rows.stored.size()) {
    auto loaded = load_workspace_rows(connection, workspace_id);
    if (!loaded) return core::fail(loaded.error());
    rows = std::move(*loaded);
    return {};
  }
  std::erase_if(rows.stored, [&](const auto& entry) { return file_ids.contains(entry.second.id); });
  auto select = connection.prepare("SELECT " + std::string(kStoredColumns) + " AND w.id = ?2");
  if (!select) return core::fail(select.error());
  auto pieces = connection.prepare(
      "SELECT fts_rowid FROM workspace_file_search_pieces WHERE file_id = ?1 ORDER BY piece, fts_rowid");
  if (!pieces) return core::fail(pieces.error());
  for (const auto& id : file_ids) {
    rows.pieces.erase(id);
    if (auto reset = select->reset(); !reset) return reset;
    if (auto bound = select->bind_all({workspace_id, id}); !bound) return bound;
    auto stepped = select->step();
    if (!stepped) return core::fail(stepped.error());
    if (*stepped) {
      auto row = stored_from_row(*select);
      if (!row) return core::fail(row.error());
      rows.stored.insert_or_assign(std::move(row->first), std::move(row->second));
    }
    if (auto reset = pieces->reset(); !reset) return reset;
    if (auto bound = pieces->bind(1, id); !bound) return bound;
    while (true) {
      auto piece = pieces->step();
      if (!piece) return core::fail(piece.error());
      if (!*piece) break;
      auto rowid = pieces->get_i64(0);
      if (!rowid) return core::fail(rowid.error());
      rows.pieces[id].push_back(*rowid);
    }
  }
  (void)select->reset();
  (void)pieces->reset();
  return {};
}

std::optional<std::int64_t> workspace_rows_generation(const sql::Connection& connection) {
  auto generation = connection.query_all("SELECT generation FROM workspace_file_generation LIMIT 1", {},
                                         [](const sql::Statement& row) { return row.get_i64(0); });
  if (!generation) return std::nullopt;
  return generation->empty() ? 0 : generation->front();
}

WorkspaceIndexer::Rows WorkspaceIndexer::take_rows() {
  Rows rows{std::move(stored_), std::move(pieces_)};
  stored_.clear();
  pieces_.clear();
  by_vessa_.clear();
  by_vessa_made_ = false;
  preloaded_ = false;
  return rows;
}

core::Status WorkspaceIndexer::preload(bool search_rows_as_noted, std::optional<Rows> kept) {
  if (!kept) {
    auto loaded = load_workspace_rows(connection_, workspace_.id);
    if (!loaded) return core::fail(loaded.error());
    kept = std::move(*loaded);
  }
  stored_ = std::move(kept->stored);
  pieces_ = std::move(kept->pieces);
  preloaded_ = true;
  search_rows_as_noted_ = search_rows_as_noted;
  if (search_rows_as_noted) return {};
  // Pieces are only the indexer's to write, so their rows are checked against its piece notes by rowid:
  // reading and hashing them would cost a scan as much as reading the long file itself.
  auto listed = connection_.query_all(
      "SELECT rowid FROM rag_workspace_pieces_fts WHERE rowid IN (SELECT fts_rowid FROM workspace_file_search_pieces "
      "WHERE workspace_id = ?1)",
      {workspace_.id}, [](const sql::Statement& row) { return row.get_i64(0); });
  if (!listed) return core::fail(listed.error());
  piece_rows_.insert(listed->begin(), listed->end());
  auto search = connection_.query_all(
      "SELECT rowid, file_id, content FROM rag_workspace_files_fts WHERE rowid NOT IN (SELECT fts_rowid FROM "
      "workspace_file_search_pieces) AND workspace_id = ?1",
      {workspace_.id},
      [](const sql::Statement& row) -> core::Result<std::pair<std::int64_t, std::pair<std::string, std::string>>> {
        auto rowid = row.get_i64(0);
        auto id = row.get_text(1);
        auto content = row.get_text(2);
        if (!rowid || !id || !content) return std::pair{std::int64_t{-1}, std::pair<std::string, std::string>{}};
        return std::pair{*rowid, std::pair{std::move(*id), hash_content(*content)}};
      });
  if (!search) return core::fail(search.error());
  for (auto& [rowid, value] : *search) {
    if (rowid >= 0) search_rows_.emplace(rowid, std::move(value));
  }
  preloaded_ = true;
  return {};
}

core::Result<const WorkspaceIndexer::Stored*> WorkspaceIndexer::stored_row(const std::string& relative) {
  if (preloaded_) {
    auto found = stored_.find(relative);
    return found == stored_.end() ? nullptr : &found->second;
  }
  auto select = statement(0, "SELECT " + std::string(kStoredColumns) + " AND w.relative_path = ?2");
  if (!select) return core::fail(select.error());
  if (auto bound = (*select)->bind_all({workspace_.id, relative}); !bound) return core::fail(bound.error());
  auto stepped = (*select)->step();
  if (!stepped) return core::fail(stepped.error());
  if (!*stepped) {
    (void)(*select)->reset();
    return nullptr;
  }
  auto row = stored_from_row(**select);
  (void)(*select)->reset();  // an unfinished read would hold this connection's writes uncommitted
  if (!row) return core::fail(row.error());
  single_ = std::move(row->second);
  return &*single_;
}

bool WorkspaceIndexer::search_row_intact(const Stored& stored) {
  if (!stored.fts_rowid || *stored.fts_rowid < 0 || !stored.search_hash) return false;
  if (search_rows_as_noted_) return true;
  if (preloaded_) {
    auto found = search_rows_.find(*stored.fts_rowid);
    if (found != search_rows_.end() && found->second.first == stored.id && found->second.second == *stored.search_hash)
      return true;
    return pieces_.contains(stored.id) && pieces_intact(stored);
  }
  auto select = statement(1, "SELECT file_id, content FROM rag_workspace_files_fts WHERE rowid = ?1");
  if (!select) return false;
  if (!(*select)->bind(1, *stored.fts_rowid)) return false;
  auto stepped = (*select)->step();
  if (!stepped || !*stepped) return false;
  auto id = (*select)->get_text(0);
  auto content = (*select)->get_text(1);
  bool intact = id && content && *id == stored.id && hash_content(*content) == *stored.search_hash;
  (void)(*select)->reset();
  return intact || pieces_intact(stored);
}

bool WorkspaceIndexer::pieces_intact(const Stored& stored) {
  std::vector<std::int64_t> rowids;
  if (preloaded_) {
    auto found = pieces_.find(stored.id);
    if (found != pieces_.end()) rowids = found->second;
  } else {
    auto listed = connection_.query_all(
        "SELECT fts_rowid FROM workspace_file_search_pieces WHERE file_id = ?1 ORDER BY piece, fts_rowid", {stored.id},
        [](const sql::Statement& row) { return row.get_i64(0); });
    if (!listed) return false;
    rowids = std::move(*listed);
  }
  if (rowids.empty() || rowids.front() != *stored.fts_rowid) return false;
  if (preloaded_) {
    return std::all_of(rowids.begin(), rowids.end(), [&](std::int64_t rowid) { return piece_rows_.contains(rowid); });
  }
  std::vector<std::string> hashes;
  for (std::int64_t rowid : rowids) {
    auto select = statement(9, "SELECT file_id, content FROM rag_workspace_pieces_fts WHERE rowid = ?1");
    if (!select || !(*select)->bind(1, rowid)) return false;
    auto stepped = (*select)->step();
    if (!stepped || !*stepped) return false;
    auto id = (*select)->get_text(0);
    auto content = (*select)->get_text(1);
    if (!id || !content || *id != stored.id) return false;
    hashes.push_back(hash_content(*content));
    (void)(*select)->reset();
  }
  return pieces_hash(hashes) == *stored.search_hash;
}

core::Status WorkspaceIndexer::flush() {
  if (pending_.empty()) return {};
  std::vector<PendingSearchRow> rows, pieced;
  for (auto& row : pending_) {
    (workspace_search_text_in_pieces(row.content.size()) ? pieced : rows).push_back(std::move(row));
  }
  pending_.clear();
  pending_bytes_ = 0;

  // One pass over the full-text table removes the old rows of every file that had one.
  std::vector<std::string> replaced;
  for (const auto& row : rows) {
    if (row.replaces_existing) replaced.push_back(row.file_id);
  }
  if (replaced.size() == 1) {
    auto done = connection_.execute(std::string(kDeleteSearchRowsOf) + "= ?1)", {replaced.front()});
    if (!done) return core::fail(done.error());
  } else if (!replaced.empty()) {
    for (const char* text : {"CREATE TEMP TABLE IF NOT EXISTS workspace_fts_replaced (file_id TEXT PRIMARY KEY)",
                             "DELETE FROM temp.workspace_fts_replaced"}) {
      if (auto made = connection_.execute(text); !made) return core::fail(made.error());
    }
    auto insert = statement(2, "INSERT OR IGNORE INTO temp.workspace_fts_replaced (file_id) VALUES (?1)");
    if (!insert) return core::fail(insert.error());
    for (const auto& id : replaced) {
      if (auto reset = (*insert)->reset(); !reset) return reset;
      if (auto bound = (*insert)->bind(1, id); !bound) return bound;
      if (auto stepped = (*insert)->step(); !stepped) return core::fail(stepped.error());
    }
    auto done = connection_.execute(std::string(kDeleteSearchRowsOf) +
                                    "IN (SELECT file_id FROM temp.workspace_fts_replaced))");
    if (!done) return core::fail(done.error());
  }

  // Every search row first, then every note: a statement that opens a savepoint inside the
  // transaction (the note's upsert and its trigger do) makes the full-text table write out the terms
  // it holds in memory, so interleaved notes would cost one small index segment per row.
  std::vector<std::int64_t> rowids(rows.size(), -1);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const PendingSearchRow& row = rows[i];
    const std::string& content = row.content;  // already NFC, empty when the text was blank
    if (content.empty()) continue;
    auto insert = statement(3,
                            "INSERT INTO rag_workspace_files_fts (content, file_id, workspace_id, title, relative_path, "
                            "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!insert) return core::fail(insert.error());
    if (auto bound = (*insert)->bind_all({content, row.file_id, workspace_.id, sql::param(row.title),
                                          row.relative_path, row.updated_at});
        !bound) {
      return bound;
    }
    if (auto stepped = (*insert)->step(); !stepped) return core::fail(stepped.error());
    rowids[i] = connection_.last_insert_rowid();
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const PendingSearchRow& row = rows[i];
    auto remember = statement(4, kRememberSearchRow);
    if (!remember) return core::fail(remember.error());
    if (auto bound = (*remember)->bind_all(
            {row.file_id, workspace_.id, rowids[i], row.source_key, row.content_hash, row.text_status,
             row.stat_key, row.written_status});
        !bound) {
      return bound;
    }
    if (auto stepped = (*remember)->step(); !stepped) return core::fail(stepped.error());
  }
  if (pieced.empty()) return {};

  // Until its last piece is stored a pieced file has no note, so a scan after a crash or a failure
  // midway indexes it again. The batch ends here: the pieces go in transactions of their own.
  for (const auto& row : pieced) {
    auto forgotten = connection_.execute("DELETE FROM workspace_file_index_state WHERE file_id = ?1", {row.file_id});
    if (!forgotten) return core::fail(forgotten.error());
  }
  if (auto committed = commit_batch(); !committed) return committed;
  for (const auto& row : pieced) {
    if (auto written = write_pieces(row); !written) return written;
  }
  return {};
}

namespace {

// After each short write of a long run, other writers get their turn: SQLite's busy handler polls a
// held lock at intervals of up to 100 ms, so a writer that comes straight back would keep one out
// for the whole run. The pause follows the time the lock was held.
void let_other_writers_in(std::chrono::steady_clock::time_point began) {
  const auto held = std::chrono::steady_clock::now() - began;
  std::this_thread::sleep_for(std::clamp<std::chrono::steady_clock::duration>(
      held / 2, std::chrono::milliseconds(5), std::chrono::milliseconds(100)));
}

// Removes one search row of a file and its piece note, in a transaction of its own: a piece, or with
// `unpieced` the one row of a file not pieced before.
core::Status remove_piece(const sql::Connection& connection, std::int64_t rowid, const std::string& file_id,
                          bool unpieced = false) {
  const auto began = std::chrono::steady_clock::now();
  auto transaction = sql::Transaction::begin(connection);
  if (!transaction) return core::fail(transaction.error());
  for (const char* text : {unpieced ? "DELETE FROM rag_workspace_files_fts WHERE rowid = ?1 AND file_id = ?2"
                                    : "DELETE FROM rag_workspace_pieces_fts WHERE rowid = ?1 AND file_id = ?2",
                           "DELETE FROM workspace_file_search_pieces WHERE fts_rowid = ?1 AND file_id = ?2"}) {
    if (auto done = connection.execute(text, {rowid, file_id}); !done) return core::fail(done.error());
  }
  if (auto committed = transaction->commit(); !committed) return committed;
  let_other_writers_in(began);
  return {};
}

}  // namespace

core::Status WorkspaceIndexer::write_pieces(const PendingSearchRow& row) {
  struct OldPiece {
    std::int64_t rowid = 0, piece = 0;
    std::string hash;
  };
  // The file's earlier pieces (some may be left from an indexing that stopped midway), read outside
  // any write.
  auto old = connection_.query_all(
      "SELECT fts_rowid, piece, piece_hash FROM workspace_file_search_pieces WHERE file_id = ?1 ORDER BY piece, fts_rowid",
      {row.file_id}, [](const sql::Statement& r) -> core::Result<OldPiece> {
        OldPiece piece;
        VESSA_TRY(piece.rowid, r.get_i64(0));
        VESSA_TRY(piece.piece, r.get_i64(1));
        VESSA_TRY(piece.hash, r.get_text(2));
        return piece;
      });
  if (!old) return core::fail(old.error());
  std::vector<std::int64_t> remove, unpieced;
  // A file that was not pieced yet may have a row another writer made: all its rows go (one pass
  // over the table, outside any write). A pieced file's rows are its pieces.
  if (row.replaces_existing && old->empty()) {
    auto rows = connection_.query_all("SELECT id FROM rag_workspace_files_fts_content WHERE c1 = ?1", {row.file_id},
                                      [](const sql::Statement& r) { return r.get_i64(0); });
    if (!rows) return core::fail(rows.error());
    unpieced = std::move(*rows);
  }

  // A piece whose text, title and path are as before keeps its row: an edit near the end of a long
  // note rewrites only the pieces from there on.
  const auto cuts = workspace_search_pieces(row.content);
  auto piece_key = [&](std::string_view text) {
    return hash_content(std::string(text) + "\n" + row.title.value_or("") + "\n" + row.relative_path);
  };
  std::vector<std::string> keys(cuts.size());
  std::vector<std::optional<std::int64_t>> kept(cuts.size());
  std::unordered_map<std::int64_t, int> at_index;
  for (const auto& piece : *old) ++at_index[piece.piece];
  for (const auto& piece : *old) {
    const auto i = static_cast<std::size_t>(piece.piece);
    bool keep = piece.piece >= 0 && i < cuts.size() && at_index[piece.piece] == 1;
    if (keep) {
      keys[i] = piece_key(std::string_view(row.content).substr(cuts[i].first, cuts[i].second));
      keep = keys[i] == piece.hash;
    }
    if (keep) {
      kept[i] = piece.rowid;
    } else {
      remove.push_back(piece.rowid);
    }
  }
  // Removing a row tokenizes it again, so each old row goes in a transaction of its own too.
  std::sort(remove.begin(), remove.end());
  remove.erase(std::unique(remove.begin(), remove.end()), remove.end());
  for (std::int64_t rowid : remove) {
    if (auto removed = remove_piece(connection_, rowid, row.file_id); !removed) return removed;
  }
  for (std::int64_t rowid : unpieced) {
    if (auto removed = remove_piece(connection_, rowid, row.file_id, true); !removed) return removed;
  }

  std::vector<std::string> hashes;
  std::int64_t first = -1;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    std::string piece = row.content.substr(cuts[i].first, cuts[i].second);
    hashes.push_back(hash_content(piece));
    if (kept[i]) {
      if (i == 0) first = *kept[i];
      continue;
    }
    if (keys[i].empty()) keys[i] = piece_key(piece);
    // Built before the write, from the very text stored, outside the lock.
    auto short_terms_filter = rag::workspace_piece_short_filter(piece);
    const auto began = std::chrono::steady_clock::now();
    auto transaction = sql::Transaction::begin(connection_);
    if (!transaction) return core::fail(transaction.error());
    // Past the table's last rowid, and never below the pieces' first.
    auto inserted = connection_.execute(
        "INSERT INTO rag_workspace_pieces_fts (rowid, content, file_id, workspace_id, title, relative_path, "
        "updated_at) VALUES (MAX(?7, COALESCE((SELECT rowid FROM rag_workspace_pieces_fts ORDER BY rowid DESC "
        "LIMIT 1), 0) + 1), ?1, ?2, ?3, ?4, ?5, ?6)",
        {std::move(piece), row.file_id, workspace_.id, sql::param(row.title), row.relative_path, row.updated_at,
         kWorkspacePieceFirstRowid});
    if (!inserted) return core::fail(inserted.error());
    const std::int64_t rowid = connection_.last_insert_rowid();
    if (i == 0) first = rowid;
    auto noted = connection_.execute(
        "INSERT INTO workspace_file_search_pieces (fts_rowid, file_id, workspace_id, piece, piece_hash, "
        "short_terms_filter) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {rowid, row.file_id, workspace_.id, static_cast<std::int64_t>(i), keys[i], std::move(short_terms_filter)});
    if (!noted) return core::fail(noted.error());
    if (auto committed = transaction->commit(); !committed) return committed;
    let_other_writers_in(began);
  }

  // The note that makes the pieces the file's search rows.
  auto transaction = sql::Transaction::begin(connection_);
  if (!transaction) return core::fail(transaction.error());
  auto remembered = connection_.execute(kRememberSearchRow, {row.file_id, workspace_.id, first, row.source_key,
                                                             pieces_hash(hashes), row.text_status, row.stat_key,
                                                             row.written_status});
  if (!remembered) return core::fail(remembered.error());
  return transaction->commit();
}

core::Status WorkspaceIndexer::sweep_pieces() {
  // Pieces of files that are deleted or have no row any more (a scan that marked them deleted, or
  // one that stopped before it removed them), each removed in a short transaction.
  auto gone = connection_.query_all(
      "SELECT p.fts_rowid, p.file_id FROM workspace_file_search_pieces p WHERE NOT EXISTS ("
      "SELECT 1 FROM workspace_files w WHERE w.id = p.file_id AND w.index_status <> 'deleted')",
      {}, [](const sql::Statement& r) -> core::Result<std::pair<std::int64_t, std::string>> {
        auto rowid = r.get_i64(0);
        if (!rowid) return core::fail(rowid.error());
        auto id = r.get_text(1);
        if (!id) return core::fail(id.error());
        return std::pair{*rowid, std::move(*id)};
      });
  if (!gone) return core::fail(gone.error());
  for (const auto& [rowid, file_id] : *gone) {
    touched_.insert(file_id);
    if (auto removed = remove_piece(connection_, rowid, file_id); !removed) return removed;
  }
  return {};
}

core::Result<std::vector<WorkspaceIndexer::MoveCandidate>> WorkspaceIndexer::move_candidate(const std::string& vessa_id) {
  // The one row of the workspace that is not deleted and carries this `vessa_id`; none when there
  // are several (an ambiguous id is no evidence of a move).
  if (preloaded_) {
    if (!by_vessa_made_) {
      for (const auto& [relative, row] : stored_) {
        if (row.vessa_id && !row.vessa_id->empty()) by_vessa_[*row.vessa_id].insert(relative);
      }
      by_vessa_made_ = true;
    }
    std::vector<MoveCandidate> found;
    auto paths = by_vessa_.find(vessa_id);
    if (paths == by_vessa_.end()) return found;
    for (const auto& relative : paths->second) {
      auto row = stored_.find(relative);
      if (row == stored_.end() || row->second.index_status == "deleted" || row->second.vessa_id != vessa_id) continue;
      found.push_back(MoveCandidate{row->second.id, relative, row->second.absolute_path});
    }
    if (found.size() != 1) found.clear();
    return found;
  }
  return connection_.query_all(
      "SELECT f.id, f.relative_path, f.absolute_path FROM workspace_files f "
      "WHERE f.workspace_id = ?1 AND f.vessa_id = ?2 AND f.index_status <> 'deleted' AND NOT EXISTS ("
      "SELECT 1 FROM workspace_files o WHERE o.workspace_id = f.workspace_id AND o.vessa_id = f.vessa_id "
      "AND o.index_status <> 'deleted' AND o.relative_path <> f.relative_path) "
      "ORDER BY " + stamp_order_key("f.updated_at") + " DESC, f.rowid ASC LIMIT 1",
      {workspace_.id, vessa_id}, [](const sql::Statement& row) -> core::Result<MoveCandidate> {
        auto id = row.get_text(0);
        auto rel = row.get_text(1);
        auto abs = row.get_text(2);
        if (!id) return core::fail(id.error());
        if (!rel) return core::fail(rel.error());
        if (!abs) return core::fail(abs.error());
        return MoveCandidate{std::move(*id), std::move(*rel), std::move(*abs)};
      });
}

core::Status WorkspaceIndexer::note_reading(const std::string& file_id, const std::string& stat_key,
                                           const std::string& written_status) {
  if (auto opened = begin_write(); !opened) return opened;
  touched_.insert(file_id);
  auto update = statement(6, "UPDATE workspace_file_index_state SET stat_key = ?2, written_status = ?3 WHERE file_id = ?1");
  if (!update) return core::fail(update.error());
  if (auto bound = (*update)->bind_all({file_id, stat_key, written_status}); !bound) return bound;
  if (auto stepped = (*update)->step(); !stepped) return core::fail(stepped.error());
  return {};
}

bool WorkspaceIndexer::own_dossier(const std::string& relative) {
  if (!own_dossiers_) {
    own_dossiers_.emplace();
    // Unreadable, the file is taken for the user's and flagged as before.
    auto paths = workspace_dossier_paths(connection_, workspace_.id);
    if (paths) own_dossiers_ = std::move(*paths);
  }
  return own_dossiers_->contains(relative);
}

core::Result<std::unordered_set<std::string>> workspace_dossier_paths(const sql::Connection& connection,
                                                                      const std::string& workspace_id) {
  auto rows = connection.query_all(
      "SELECT relative_path FROM research_dossiers WHERE workspace_id = ?1 AND relative_path IS NOT NULL",
      {workspace_id}, [](const sql::Statement& row) { return row.get_text(0); });
  if (!rows) return core::fail(rows.error());
  return std::unordered_set<std::string>(std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
}

core::Result<std::optional<DesktopWorkspaceFileRecord>> WorkspaceIndexer::index(const fs::path& file_path) {
  auto relative = workspace_relative_path(workspace_.root_path, file_path);
  if (!relative) return core::fail(relative.error());
  auto written = write_file(file_path.native(), *relative, nullptr);
  if (!written) return core::fail(written.error());
  if (auto ended = end_file(); !ended) return core::fail(ended.error());
  return get_workspace_file(connection_, workspace_.id, *relative);
}

core::Result<bool> WorkspaceIndexer::index_collected(const CollectedFile& file, const std::string& relative) {
  unreadable_.reset();
  auto written = write_file(file.path, relative, &file);
  if (!written) return core::fail(written.error());
  if (auto ended = end_file(); !ended) return core::fail(ended.error());
  return *written;
}

core::Result<bool> WorkspaceIndexer::index_collected(const fs::path& file_path, const std::string& relative) {
  unreadable_.reset();
  auto written = write_file(file_path.native(), relative, nullptr);
  if (!written) return core::fail(written.error());
  if (auto ended = end_file(); !ended) return core::fail(ended.error());
  return *written;
}

core::Result<bool> WorkspaceIndexer::write_file(const std::string& native, const std::string& relative,
                                                      const CollectedFile* collected) {
  // 3. Metadata, links followed.
  // A file the scan cannot read is passed by, keeping its row as it was; a single file's indexing fails.
  auto cannot_read = [&](std::string why) -> core::Result<bool> {
    if (mode_ != Mode::Scan) return core::fail(std::move(why));
    unreadable_ = std::move(why);
    return false;
  };
  struct stat info {};
  timespec read_at{};
  if (collected) {
    if (collected->stat_error != 0) return cannot_read(core::files::os_error_text(collected->stat_error));
    info = collected->info;
    read_at = collected->read_at;
  } else {
    ::clock_gettime(CLOCK_REALTIME, &read_at);
    if (::stat(native.c_str(), &info) != 0) return cannot_read(core::files::os_error_text(errno));
  }
  // A FIFO or a device would block or never end on reading.
  if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) || S_ISSOCK(info.st_mode)) {
    return cannot_read("not a regular file");
  }
  std::string stat_key = mode_ == Mode::Scan ? stat_key_of(info, read_at) : std::string();

  // 7 (first half). The stored row at this path.
  auto existing_row = stored_row(relative);
  if (!existing_row) return core::fail(existing_row.error());
  const Stored* existing = *existing_row;

  // A file whose size, times and inode are those of its last reading, whose row still carries the
  // statuses written then and whose search row is intact, has not changed: nothing to read or write.
  // A stored path is valid UTF-8, so one equal to the path's own bytes is what mending them gives.
  if (mode_ == Mode::Scan && existing && !stat_key.empty()) {
    const Stored& s = *existing;
    bool settled = s.conflict_status != "path_moved" && s.conflict_status != "external_modified";
    if (s.stat_key == stat_key && is_status_pair(s.written_status, s.index_status, s.conflict_status) && settled &&
        s.absolute_path == native && core::text::is_valid_utf8(s.absolute_path) &&
        search_row_intact(s)) {
      return true;
    }
  }
  // Made only past the shortcut above, which most files of a rescan take.
  const fs::path file_path(native);
  std::string absolute_path = core::text::lossy_utf8(native);

  // 2. Name and kind.
  NameParts names = name_parts(file_path);
  KindInfo kind = kind_of(names.extension);
  std::string_view file_kind = kind.kind;
  std::optional<std::string> mime_type = kind.mime ? std::optional<std::string>(kind.mime) : std::nullopt;
  auto size = static_cast<std::int64_t>(info.st_size);
  std::optional<std::string> mtime;
  if (info.st_mtim.tv_sec >= 0) mtime = std::to_string(info.st_mtim.tv_sec);
  // A file the last scan found changed outside the program carries that conflict until the next scan,
  // which clears it. When its size, times and inode are still those of that reading, its bytes are
  // too: what they give is what the row holds, so the file is not read again (a long note would be
  // read and hashed whole only to learn that).
  const bool reads_bytes = file_kind == "pdf" || file_kind == "text" || file_kind == "markdown" || file_kind == "ebook";
  const Stored* as_last_read = nullptr;
  if (mode_ == Mode::Scan && existing && !stat_key.empty()) {
    const Stored& s = *existing;
    if (s.conflict_status == "external_modified" && s.stat_key == stat_key &&
        s.written_status == status_pair(s.index_status, s.conflict_status) && s.absolute_path == absolute_path &&
        s.file_kind == file_kind && reads_bytes && s.text_status && s.content_hash &&
        s.source_key == *s.content_hash + ":" + std::string(file_kind) + ":" + relative && search_row_intact(s)) {
      as_last_read = &s;
    }
  }

  // 4. Starting values.
  std::string index_status = "indexed";
  std::optional<std::string> conflict_status;
  std::optional<std::string> content_hash;
  std::optional<std::string> front_matter_json;
  std::optional<std::string> title = names.stem;
  std::optional<std::string> source_url;
  std::optional<std::string> vessa_id;
  std::string text;
  std::optional<std::string> note;

  // Reading, hashing and splitting a large file take long: the open batch is committed first, so no
  // other writer waits through them.
  const bool large = size >= kLargeFileBytes;
  if (large && reads_bytes) {
    if (auto flushed = flush(); !flushed) return core::fail(flushed.error());
    if (auto committed = commit_batch(); !committed) return core::fail(committed.error());
  }
  std::string bytes;
  std::optional<FileReading> ahead;
  if (as_last_read) {
    content_hash = as_last_read->content_hash;
  } else if (reads_bytes) {
    if (read_ahead_ && collected) ahead = read_ahead_->take(collected);
    if (!ahead) ahead = read_for_indexing(native, file_kind);
    if (!ahead->bytes) return cannot_read(ahead->bytes.error());
    bytes = std::move(*ahead->bytes);
    content_hash = std::move(ahead->hash);
  }
  std::string source_key = content_hash.value_or("-") + ":" + std::string(file_kind) + ":" + relative;

  // 7 (second half). Whether its search row still holds what these bytes give, in which case the
  // text need not be extracted again.
  bool intact = existing && existing->source_key == source_key && existing->text_status &&
                search_row_intact(*existing);

  // 5. Text step.
  std::string text_status = "indexed";
  auto extracted = [&](const core::Result<std::string>& result, const char* empty_note) {
    if (result && !core::text::is_blank(*result)) {
      text = *result;
    } else {
      text_status = "unsupportedTextExtraction";
      note = result ? std::string(empty_note) : result.error().text();
    }
  };
  if (as_last_read) {
    // As the text step below would find them again in the same bytes.
    text_status = *as_last_read->text_status;
    front_matter_json = as_last_read->front_matter_json;
    title = as_last_read->title;
    source_url = as_last_read->source_url;
    vessa_id = as_last_read->vessa_id;
    if (file_kind == "markdown" && (!vessa_id || core::text::is_blank(*vessa_id)) && !own_dossier(relative)) {
      conflict_status = "frontmatter_missing_vessa_id";
    }
  } else if (file_kind == "pdf" || (file_kind == "ebook" && names.extension == "epub")) {
    if (intact) {
      text_status = *existing->text_status;
    } else {
      // Extraction can be slow: never hold the write lock through it.
      if (auto flushed = flush(); !flushed) return core::fail(flushed.error());
      if (auto committed = commit_batch(); !committed) return core::fail(committed.error());
      if (file_kind == "pdf") {
        extracted(extract_pdf_text(file_path), "PDF text extraction returned empty content");
      } else {
        extracted(extract_epub_text(file_path), "EPUB text extraction returned empty content");
      }
    }
  } else if (file_kind == "ebook") {
    text_status = "unsupportedTextExtraction";
    note = "MOBI/AZW3 text extraction is not supported yet";
  } else if (ahead && ahead->decoded) {
    // Text and Markdown are always read above, so their reading holds the decoded text.
    text = std::move(*ahead->decoded);
    if (file_kind == "markdown") {
      MarkdownFrontMatter parsed;
      if (ahead->front_matter) {
        parsed = std::move(*ahead->front_matter);
        front_matter_json = std::move(ahead->front_matter_json);
      } else {
        parsed = parse_markdown_front_matter(text);
        if (parsed.front_matter) front_matter_json = core::json::write_compact(*parsed.front_matter);
      }
      if (parsed.title) title = parsed.title;
      source_url = parsed.source_url;
      vessa_id = parsed.vessa_id;
      if ((!vessa_id || core::text::is_blank(*vessa_id)) && !own_dossier(relative)) {
        conflict_status = "frontmatter_missing_vessa_id";
      }
    }
  }
  index_status = conflict_status ? "conflict" : text_status;
  std::string().swap(bytes);  // the text is all that is used from here on

  // 9. Changed outside the program since the last indexing.
  if (detect_external_change_ && existing && existing->content_hash && content_hash &&
      *existing->content_hash != *content_hash && !conflict_status) {
    conflict_status = "external_modified";
    index_status = "conflict";
  }

  std::string written_status = status_pair(index_status, conflict_status);
  if (mode_ == Mode::Scan && intact) {
    const Stored& s = *existing;
    bool unchanged = s.absolute_path == absolute_path && s.file_name == names.file_name &&
                     s.extension == names.extension && s.mime_type == mime_type && s.file_kind == file_kind &&
                     s.size == size && s.mtime == mtime && s.content_hash == content_hash &&
                     s.front_matter_json == front_matter_json && s.title == title && s.source_url == source_url &&
                     s.vessa_id == vessa_id && s.index_status == index_status && s.conflict_status == conflict_status;
    // Nothing to write: the stored row already says all of this; only remember the new reading.
    if (unchanged) {
      if (s.stat_key != stat_key || s.written_status != written_status) {
        if (auto noted = note_reading(s.id, stat_key, written_status); !noted) return core::fail(noted.error());
      }
      return true;
    }
  }

  // 6. Search content. A scan ends with the intelligence sync, which puts a readable file's reader
  // text (Markdown without its front matter) in place of its search row unless that text is blank
  // or only the file's metadata; the scan writes that text at once rather than a row to be replaced.
  // A pieced file's row is the indexer's alone (the syncs leave it), so it takes that text in every mode.
  // The reading's search text, when it is the one stored.
  bool search_read_ahead = false;
  if ((mode_ == Mode::Scan || workspace_search_text_in_pieces(text.size())) && !intact && file_kind == "markdown" &&
      !text.empty()) {
    std::string body = markdown_reader_body(text);
    std::string metadata = (title ? *title : names.file_name) + "\n" + relative + "\n" + source_url.value_or("");
    if (!core::text::is_blank(body) && body != metadata) {
      text = std::move(body);
      search_read_ahead = true;
    }
  } else if (!intact && file_kind == "text" && !core::text::is_blank(text)) {
    search_read_ahead = true;
  }
  search_read_ahead = search_read_ahead && ahead && ahead->search_nfc;
  if (!intact && core::text::is_blank(text)) {
    text = rag::workspace_file_search_content(title ? *title : names.file_name, relative, source_url.value_or(""),
                                              front_matter_json.value_or(""));
    if (note) text += "\n" + *note;
  }

  // Queries are matched in NFC, so the indexed text is stored in NFC too; the remembered hash is that
  // of the stored text, which is what a later scan reads back. Both are made before the write lock.
  std::string prepared_content, prepared_hash;
  if (search_read_ahead) {
    prepared_content = std::move(*ahead->search_nfc);
    prepared_hash = std::move(ahead->search_hash);
    text = std::string();
  } else if (!intact) {
    prepared_content = rag::unicode::to_nfc(text);
    prepared_hash = hash_content(prepared_content);
    if (core::text::is_blank(text)) prepared_content.clear();
    text = std::string();
  }

  if (auto opened = begin_write(); !opened) return core::fail(opened.error());
  std::string now = core::current_timestamp();

  // 8. A Markdown file that kept its `vessa_id` but lost its old path is the same file, moved.
  std::optional<std::string> kept_id;
  bool had_search_row = false;
  if (existing) {
    kept_id = existing->id;
    had_search_row = true;
  } else if (vessa_id && !core::text::is_blank(*vessa_id)) {
    auto candidates = move_candidate(*vessa_id);
    if (!candidates) return core::fail(candidates.error());
    if (!candidates->empty()) {
      const MoveCandidate& found = candidates->front();
      struct stat old_info {};
      if (::stat(found.absolute_path.c_str(), &old_info) != 0) {
        auto removed = connection_.execute(
            "DELETE FROM workspace_files WHERE workspace_id = ?1 AND relative_path = ?2", {workspace_.id, relative});
        if (!removed) return core::fail(removed.error());
        auto moved = connection_.execute(
            "UPDATE workspace_files SET relative_path = ?3, conflict_status = 'path_moved', index_status = 'conflict', "
            "updated_at = ?4 WHERE workspace_id = ?1 AND relative_path = ?2",
            {workspace_.id, found.relative_path, relative, now});
        if (!moved) return core::fail(moved.error());
        if (preloaded_) {
          auto node = stored_.extract(found.relative_path);
          if (!node.empty()) {
            node.key() = relative;
            stored_.insert(std::move(node));
          }
          if (by_vessa_made_) by_vessa_[*vessa_id].erase(found.relative_path);
        }
        if (!conflict_status) {
          conflict_status = "path_moved";
          index_status = "conflict";
        }
        kept_id = found.id;
        had_search_row = true;
      }
    }
  }

  // 10-11. The row. The stored id comes back from the upsert, so a concurrent first indexing of the
  // same path can never leave a search row under an id that names no row.
  std::string new_id = kept_id.value_or("wfile_" + core::new_ulid());
  // The columns in the record table's order: a new file has no linked entity yet, and its three stamps
  // are the indexing's time.
  static const std::string kUpsertFile =
      "INSERT INTO workspace_files (" + workspace_file_table().select_list +
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, NULL, NULL, ?16, ?17, ?18, ?18, ?18) "
      "ON CONFLICT(workspace_id, relative_path) DO UPDATE SET absolute_path = excluded.absolute_path, "
      "file_name = excluded.file_name, extension = excluded.extension, mime_type = excluded.mime_type, "
      "file_kind = excluded.file_kind, size = excluded.size, mtime = excluded.mtime, "
      "content_hash = excluded.content_hash, front_matter_json = excluded.front_matter_json, title = excluded.title, "
      "source_url = excluded.source_url, vessa_id = excluded.vessa_id, index_status = excluded.index_status, "
      "conflict_status = excluded.conflict_status, last_indexed_at = excluded.last_indexed_at, "
      "updated_at = excluded.updated_at RETURNING id";
  auto upsert = statement(5, kUpsertFile);
  if (!upsert) return core::fail(upsert.error());
  if (auto bound = (*upsert)->bind_all(
          {new_id, workspace_.id, relative, absolute_path, names.file_name, sql::param(names.extension),
           sql::param(mime_type), std::string(file_kind), size, sql::param(mtime), sql::param(content_hash),
           sql::param(front_matter_json), sql::param(title), sql::param(source_url), sql::param(vessa_id),
           index_status, sql::param(conflict_status), now});
      !bound) {
    return core::fail(bound.error());
  }
  auto stepped = (*upsert)->step();
  if (!stepped) return core::fail(stepped.error());
  ++rows_written_;
  if (!*stepped) return core::fail(core::ErrorKind::NotFound, "Query returned no rows");
  auto stored_id = (*upsert)->get_text(0);
  if (!stored_id) return core::fail(stored_id.error());
  written_ids_.insert(*stored_id);
  touched_.insert(*stored_id);
  if (auto done = (*upsert)->step(); !done) return core::fail(done.error());
  if (*stored_id != new_id) had_search_row = true;
  if (preloaded_) {
    Stored& kept = stored_[relative];
    if (by_vessa_made_ && kept.vessa_id && *kept.vessa_id != vessa_id.value_or("")) {
      by_vessa_[*kept.vessa_id].erase(relative);
    }
    kept.id = *stored_id;
    kept.absolute_path = absolute_path;
    kept.vessa_id = vessa_id;
    kept.index_status = index_status;
    kept.conflict_status = conflict_status;
    if (by_vessa_made_ && vessa_id && !vessa_id->empty()) by_vessa_[*vessa_id].insert(relative);
  }

  // 12. The search row (queued; see flush()).
  if (!intact) {
    pending_bytes_ += prepared_content.size();
    pending_.push_back(PendingSearchRow{*stored_id, std::move(prepared_content), std::move(prepared_hash), title,
                                        relative, now, source_key, text_status, stat_key, written_status,
                                        had_search_row});
    // A large file's rows go out in a batch of their own.
    if (large) large_written_ = true;
  } else if (auto noted = note_reading(*stored_id, stat_key, written_status); !noted) {
    return core::fail(noted.error());
  }
  return true;
}

core::Status remove_workspace_search_rows(const sql::Connection& connection, const std::vector<std::string>& file_ids) {
  if (file_ids.empty()) return {};
  // The ids go into a temporary table, so the rows of all of them go in one statement.
  for (const char* text : {"CREATE TEMP TABLE IF NOT EXISTS workspace_fts_gone (file_id TEXT PRIMARY KEY)",
                           "DELETE FROM temp.workspace_fts_gone"}) {
    if (auto made = connection.execute(text); !made) return core::fail(made.error());
  }
  auto insert = connection.prepare("INSERT OR IGNORE INTO temp.workspace_fts_gone (file_id) VALUES (?1)");
  if (!insert) return core::fail(insert.error());
  for (const auto& id : file_ids) {
    if (auto reset = insert->reset(); !reset) return reset;
    if (auto bound = insert->bind(1, id); !bound) return bound;
    if (auto stepped = insert->step(); !stepped) return core::fail(stepped.error());
  }
  // A pieced file's rows are left to the indexer's sweep, which removes them a piece at a time once the
  // file's row says it is deleted: all at once they would hold this write for seconds.
  const bool pieces = connection.table_exists("workspace_file_search_pieces");
  auto removed = connection.execute(
      std::string(kDeleteSearchRowsOf) + "IN (SELECT file_id FROM temp.workspace_fts_gone))" +
      (pieces ? " AND rowid NOT IN (SELECT fts_rowid FROM workspace_file_search_pieces WHERE file_id IN "
                "(SELECT file_id FROM temp.workspace_fts_gone))"
              : ""));
  if (!removed) return core::fail(removed.error());
  if (connection.table_exists("workspace_file_index_state")) {
    auto forgotten = connection.execute(
        "DELETE FROM workspace_file_index_state WHERE file_id IN (SELECT file_id FROM temp.workspace_fts_gone)");
    if (!forgotten) return core::fail(forgotten.error());
  }
  return {};
}

core::Status adopt_workspace_search_rows(const sql::Connection& connection, const std::vector<SearchedFileRow>& rows) {
  if (rows.empty() || !connection.table_exists("workspace_file_index_state")) return {};
  auto transaction = sql::Transaction::begin(connection);
  if (!transaction) return core::fail(transaction.error());
  auto update = connection.prepare("UPDATE workspace_file_index_state SET fts_rowid = ?2, search_hash = ?3 WHERE file_id = ?1");
  if (!update) return core::fail(update.error());
  for (const auto& row : rows) {
    if (auto reset = update->reset(); !reset) return reset;
    if (auto bound = update->bind_all({row.file_id, row.rowid, hash_content(row.content)}); !bound) return bound;
    if (auto stepped = update->step(); !stepped) return core::fail(stepped.error());
  }
  return transaction->commit();
}

core::Result<std::optional<DesktopWorkspaceFileRecord>> upsert_workspace_file(const sql::Connection& connection,
                                                                              const DesktopWorkspaceRecord& workspace,
                                                                              const fs::path& file_path,
                                                                              bool detect_external_change) {
  WorkspaceIndexer indexer(connection, workspace, detect_external_change, WorkspaceIndexer::Mode::Single);
  auto record = indexer.index(file_path);
  if (auto finished = indexer.finish(); !finished && record) return core::fail(finished.error());
  return record;
}

core::Result<std::optional<DesktopWorkspaceFileRecord>> index_workspace_file_after_write(
    const Database& db, const std::string& workspace_id, const fs::path& file_path) {
  auto resolved = db.path();
  if (!resolved) return core::fail(resolved.error());
  auto connection = local_connection(resolved->string());
  if (!connection) return core::fail(connection.error());
  auto workspace = get_workspace_by_id(*connection, workspace_id);
  if (!workspace) return core::fail(workspace.error());
  if (!*workspace) return core::fail("workspace not found");
  return upsert_workspace_file(*connection, **workspace, file_path, false);
}

core::Result<std::optional<DesktopWorkspaceFileRecord>> get_workspace_file(const sql::Connection& connection,
                                                                           const std::string& workspace_id,
                                                                           const std::string& relative_path) {
  auto rows = connection.query_all("SELECT * FROM workspace_files WHERE workspace_id = ?1 AND relative_path = ?2",
                                   {workspace_id, relative_path}, workspace_file_from_row);
  if (!rows) return core::fail(rows.error());
  if (rows->empty()) return std::optional<DesktopWorkspaceFileRecord>{};
  return std::optional<DesktopWorkspaceFileRecord>(std::move(rows->front()));
}

core::Result<std::vector<std::string>> list_workspace_file_paths(const sql::Connection& connection,
                                                                 const std::string& workspace_id) {
  return connection.query_all("SELECT relative_path FROM workspace_files WHERE workspace_id = ?1", {workspace_id},
                              [](const sql::Statement& row) { return row.get_text(0); });
}

}  // namespace vessa::viewpoint_store::domain
