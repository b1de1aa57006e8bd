// Indexing one workspace file: kind, metadata, hash, text, front matter, conflicts, the row and its
// search row.
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/workspace_indexer.hpp"
#include "viewpoint_store/domain/workspace_text.hpp"
#include "viewpoint_store/domain/workspaces.hpp"
#include "viewpoint_store/rag/index.hpp"

namespace vessa::viewpoint_store::domain {

namespace sql = core::sqlite;
namespace fs = std::filesystem;

namespace {

// How long a batch may keep its transaction open, and so block other writers, before end_file
// commits it. It is tested between files, so one slow file can exceed it.
constexpr auto kBatchBudget = std::chrono::milliseconds(200);
// Reaching either this or the byte limit makes end_file write out the queued search rows.
constexpr std::size_t kMaxPendingRows = 2000;
// Bounds the memory held by queued text: 64 MiB, counting the content alone and not titles or
// paths. The test follows the queuing, so the last text may go beyond it.
constexpr std::size_t kMaxPendingBytes = 64u * 1024 * 1024;

// What the indexer last wrote into the full-text table for a file: where the row is and what it
// was built from, so an unchanged file can keep its row without re-extracting its text.
constexpr std::string_view kSearchStateTable =
    "CREATE TABLE IF NOT EXISTS workspace_file_search_state ("
    "file_id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, fts_rowid INTEGER NOT NULL, "
    "source_key TEXT NOT NULL, search_hash TEXT NOT NULL, text_status TEXT NOT NULL)";

// Both pointers refer to string literals, so a copy is cheap and nothing has to be freed.
struct KindInfo {
  const char* kind;
  const char* mime;  // nullptr: none
};

// Expects the extension without its dot and in lower case, as name_parts gives it; "PDF" would not
// be found. No extension, an empty one and one not in the table are all "unknown" without a MIME
// type.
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

// The initial values are the answer for a path without a usable last name, such as "..": the name
// "file", with no stem and no extension.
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
  // Name, stem and extension are checked for UTF-8 separately. A PDF whose stem has invalid bytes
  // is called "file" and has no stem, but keeps the extension "pdf" and is still treated as a PDF.
  bool valid = core::text::is_valid_utf8(name);
  if (valid) parts.file_name = name;
  std::size_t dot = name.rfind('.');
  std::string stem = name;
  std::optional<std::string> extension;
  // "a.tar.GZ" splits into stem "a.tar" and extension "gz"; the lower-casing happens below.
  if (dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot + 1);
  }
  if (core::text::is_valid_utf8(stem)) parts.stem = stem;
  if (extension && core::text::is_valid_utf8(*extension)) parts.extension = core::text::ascii_lower(*extension);
  return parts;
}

core::Result<std::optional<std::string>> opt_text(const sql::Statement& row, int index) { return row.get_opt_text(index); }

}  // namespace

// Answers the file's path below the root with forward slashes, which is half of the key of its
// stored row. Root "/w/./notes/" and file "/w/notes/a/b.md" give "a/b.md". A file outside the root
// is an error, and the root itself gives an empty string. The comparison is textual: ".." and
// links are not resolved.
core::Result<std::string> workspace_relative_path(const fs::path& root, const fs::path& file) {
  // Whole components, as a path library strips a prefix: "." and empty components do not count.
  auto significant = [](const fs::path& p) {
    std::vector<std::string> parts;
    bool first = true;
    for (const auto& component : p) {
      std::string text = component.string();
      // A leading "." is kept, so "./a" and "a" count as different roots.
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

WorkspaceIndexer::WorkspaceIndexer(const sql::Connection& connection, const DesktopWorkspaceRecord& workspace,
                                   bool detect_external_change, bool batched)
    : connection_(connection), workspace_(workspace), detect_external_change_(detect_external_change), batched_(batched) {}

// The status is lost here, so a caller that must know whether the last rows were stored calls
// finish() itself. A second finish() then finds an empty queue and no transaction and does
// nothing.
WorkspaceIndexer::~WorkspaceIndexer() { (void)finish(); }

// In batched mode the first write opens a transaction that later files share, and starts the clock
// for kBatchBudget. Otherwise this does nothing and no transaction is opened here.
core::Status WorkspaceIndexer::begin_write() {
  if (!batched_ || transaction_) return {};
  auto transaction = sql::Transaction::begin(connection_);
  if (!transaction) return core::fail(transaction.error());
  transaction_.emplace(std::move(*transaction));
  batch_started_ = std::chrono::steady_clock::now();
  return {};
}

core::Status WorkspaceIndexer::commit_batch() {
  if (!transaction_) return {};
  auto committed = transaction_->commit();
  // Dropped whether or not the commit succeeded, so that the next begin_write starts a new
  // transaction.
  transaction_.reset();
  return committed;
}

// Flushing and committing are decided separately. 2000 queued rows after 150 ms are flushed but
// the transaction stays open; after 200 ms both happen. Unbatched, each file is flushed at once.
core::Status WorkspaceIndexer::end_file() {
  // Measured before the flush, so the time that the flush takes is not counted until the next file
  // ends.
  bool over_budget = transaction_ && std::chrono::steady_clock::now() - batch_started_ > kBatchBudget;
  if (pending_.size() >= kMaxPendingRows || pending_bytes_ >= kMaxPendingBytes || over_budget || !batched_) {
    // The flush goes before the commit so that the search rows land in the same transaction as the
    // file rows they belong to.
    if (auto flushed = flush(); !flushed) return flushed;
  }
  if (over_budget) return commit_batch();
  return {};
}

// The commit is attempted even when the flush failed, which keeps the file rows already written.
// The flush's error is the one reported.
core::Status WorkspaceIndexer::finish() {
  auto flushed = flush();
  auto committed = commit_batch();
  if (!flushed) return flushed;
  return committed;
}

// Writes the queued search rows in two steps: first the old full-text rows of the files are
// deleted, then the new ones are inserted and their state recorded. It opens no transaction itself
// and joins the batch's one if that is open.
core::Status WorkspaceIndexer::flush() {
  if (pending_.empty()) return {};
  // The queue is emptied before the first statement, so a flush that fails is not repeated with
  // the same rows by finish() or the destructor.
  std::vector<PendingSearchRow> rows = std::move(pending_);
  pending_.clear();
  pending_bytes_ = 0;

  // One pass over the full-text table removes the old rows of every file that had one.
  std::vector<std::string> replaced;
  for (const auto& row : rows) {
    if (row.replaces_existing) replaced.push_back(row.file_id);
  }
  // A single id is deleted directly; the temporary table pays off only for several.
  if (replaced.size() == 1) {
    auto done = connection_.execute("DELETE FROM rag_workspace_files_fts WHERE file_id = ?1", {replaced.front()});
    if (!done) return core::fail(done.error());
  } else if (!replaced.empty()) {
    // The temporary table belongs to the connection and outlives this flush, so it may exist
    // already and still hold the ids of the last one. It is emptied before use.
    for (const char* statement : {"CREATE TEMP TABLE IF NOT EXISTS workspace_fts_replaced (file_id TEXT PRIMARY KEY)",
                                  "DELETE FROM temp.workspace_fts_replaced"}) {
      if (auto made = connection_.execute(statement); !made) return core::fail(made.error());
    }
    // OR IGNORE accepts a file that was queued twice before this flush.
    auto insert = connection_.prepare("INSERT OR IGNORE INTO temp.workspace_fts_replaced (file_id) VALUES (?1)");
    if (!insert) return core::fail(insert.error());
    for (const auto& id : replaced) {
      if (auto bound = insert->bind(1, id); !bound) return bound;
      if (auto stepped = insert->step(); !stepped) return core::fail(stepped.error());
      // A stepped statement must be reset before it can be bound again; the same holds for the two
      // statements below.
      if (auto reset = insert->reset(); !reset) return reset;
    }
    auto done = connection_.execute(
        "DELETE FROM rag_workspace_files_fts WHERE file_id IN (SELECT file_id FROM temp.workspace_fts_replaced)");
    if (!done) return core::fail(done.error());
  }

  auto insert = connection_.prepare(
      "INSERT INTO rag_workspace_files_fts (content, file_id, workspace_id, title, relative_path, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!insert) return core::fail(insert.error());
  // Keeps one state row per file: the first flush inserts it, later ones overwrite it.
  auto remember = connection_.prepare(
      "INSERT INTO workspace_file_search_state (file_id, workspace_id, fts_rowid, source_key, search_hash, text_status) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(file_id) DO UPDATE SET workspace_id = excluded.workspace_id, "
      "fts_rowid = excluded.fts_rowid, source_key = excluded.source_key, search_hash = excluded.search_hash, "
      "text_status = excluded.text_status");
  if (!remember) return core::fail(remember.error());
  for (const auto& row : rows) {
    // -1 records that the file has no full-text row, because its content was blank. index()
    // accepts only row ids from 0 up as intact, so such a file is processed again next time.
    std::int64_t rowid = -1;
    if (!core::text::is_blank(row.content)) {
      if (auto bound = insert->bind_all({row.content, row.file_id, workspace_.id, sql::param(row.title),
                                         row.relative_path, row.updated_at});
          !bound) {
        return bound;
      }
      if (auto stepped = insert->step(); !stepped) return core::fail(stepped.error());
      if (auto reset = insert->reset(); !reset) return reset;
      // Must be read before `remember` runs, since an insert into the state table would replace
      // this value.
      rowid = connection_.last_insert_rowid();
    }
    // The hash is taken from the content as inserted. index() later hashes what it finds at
    // fts_rowid and compares, which shows whether the row is still the one written here.
    if (auto bound = remember->bind_all({row.file_id, workspace_.id, rowid, row.source_key,
                                         hash_content(row.content), row.text_status});
        !bound) {
      return bound;
    }
    if (auto stepped = remember->step(); !stepped) return core::fail(stepped.error());
    if (auto reset = remember->reset(); !reset) return reset;
  }
  return {};
}

// Takes one file from disk to its stored row. Reading, hashing and text extraction come first, and
// the transaction for this file's writes is asked for only after them. The row is written
// immediately, while its search text is queued for flush(). Callers must therefore finish() the
// indexer before they can count on finding the file by search.
core::Result<std::optional<DesktopWorkspaceFileRecord>> WorkspaceIndexer::index(const fs::path& file_path) {
  // 1-2. Where the file lies and what kind it is.
  auto relative = workspace_relative_path(workspace_.root_path, file_path);
  if (!relative) return core::fail(relative.error());
  NameParts names = name_parts(file_path);
  KindInfo kind = kind_of(names.extension);
  std::string_view file_kind = kind.kind;

  // 3. Metadata, links followed.
  struct stat info {};
  if (::stat(file_path.c_str(), &info) != 0) return core::fail(core::files::os_error_text(errno));
  auto size = static_cast<std::int64_t>(info.st_size);
  std::optional<std::string> mtime;
  // Whole seconds since 1970 as decimal text; a time before that is stored as null.
  if (info.st_mtim.tv_sec >= 0) mtime = std::to_string(info.st_mtim.tv_sec);

  // 4. Starting values.
  std::string now = core::current_timestamp();
  std::string index_status = "indexed";
  std::optional<std::string> conflict_status;
  std::optional<std::string> content_hash;
  std::optional<std::string> front_matter_json;
  // The stem is the title unless Markdown front matter supplies one.
  std::optional<std::string> title = names.stem;
  std::optional<std::string> source_url;
  std::optional<std::string> vessa_id;
  std::string text;
  std::optional<std::string> note;

  // Kinds outside this list, such as images, are not read and get no content hash. The check for
  // outside changes in step 9 therefore does not apply to them.
  bool reads_bytes = file_kind == "pdf" || file_kind == "text" || file_kind == "markdown" || file_kind == "ebook";
  std::string bytes;
  if (reads_bytes) {
    auto read = core::files::read_file(file_path);
    if (!read) return core::fail(read.error());
    bytes = std::move(*read);
    content_hash = hash_content(bytes);
  }
  // Names everything the search content depends on. A Markdown file gives
  // "<hash>:markdown:notes/a.md", an image "-:image:pics/a.png". The path belongs in it because
  // files without text are searched by title and path.
  std::string source_key = content_hash.value_or("-") + ":" + std::string(file_kind) + ":" + *relative;

  // Must run before the join below, which reads this table; once per indexer is enough.
  if (!state_ready_) {
    if (auto made = connection_.execute(kSearchStateTable); !made) return core::fail(made.error());
    state_ready_ = true;
  }

  // 7. The stored row at this path, and what its search row was built from.
  struct Existing {
    std::string id;
    std::optional<std::string> content_hash;
    std::optional<std::int64_t> fts_rowid;
    std::optional<std::string> source_key;
    std::optional<std::string> search_hash;
    std::optional<std::string> text_status;
  };
  // The left join also finds a file without recorded search state. Its state fields are then null,
  // and the search row is rebuilt.
  auto existing_rows = connection_.query_all(
      "SELECT w.id, w.content_hash, s.fts_rowid, s.source_key, s.search_hash, s.text_status "
      "FROM workspace_files w LEFT JOIN workspace_file_search_state s ON s.file_id = w.id "
      "WHERE w.workspace_id = ?1 AND w.relative_path = ?2",
      {workspace_.id, *relative}, [](const sql::Statement& row) -> core::Result<Existing> {
        Existing e;
        auto id = row.get_text(0);
        if (!id) return core::fail(id.error());
        e.id = std::move(*id);
        auto hash = opt_text(row, 1);
        if (!hash) return core::fail(hash.error());
        e.content_hash = std::move(*hash);
        // A state column that cannot be read is treated as absent, since the worst result is a
        // rebuilt search row. The id and the content hash above do fail the call, because later
        // steps decide by them.
        auto rowid = row.get_opt_i64(2);
        e.fts_rowid = rowid ? *rowid : std::nullopt;
        auto key = opt_text(row, 3);
        e.source_key = key ? *key : std::nullopt;
        auto search_hash = opt_text(row, 4);
        e.search_hash = search_hash ? *search_hash : std::nullopt;
        auto status = opt_text(row, 5);
        e.text_status = status ? *status : std::nullopt;
        return e;
      });
  if (!existing_rows) return core::fail(existing_rows.error());
  std::optional<Existing> existing;
  // One row at most can match, as workspace and relative path are the unique pair that the upsert
  // below conflicts on.
  if (!existing_rows->empty()) existing = std::move(existing_rows->front());

  // A search row still holding exactly what this file's bytes and path give needs no rewrite, and
  // the text need not be extracted again.
  bool search_row_intact = false;
  if (existing && existing->source_key == source_key && existing->search_hash && existing->text_status) {
    if (existing->fts_rowid && *existing->fts_rowid >= 0) {
      // A matching key only says that the file did not change. The row itself is read as well, to
      // see that this row id still belongs to the file and holds the recorded content. If the
      // query fails or finds nothing, the flag stays false and the row is rebuilt.
      auto current = connection_.query_all(
          "SELECT file_id, content FROM rag_workspace_files_fts WHERE rowid = ?1", {*existing->fts_rowid},
          [](const sql::Statement& row) -> core::Result<std::pair<std::string, std::string>> {
            auto id = row.get_text(0);
            auto content = row.get_text(1);
            if (!id || !content) return core::fail("unreadable search row");
            return std::pair{std::move(*id), std::move(*content)};
          });
      search_row_intact = current && current->size() == 1 && current->front().first == existing->id &&
                          hash_content(current->front().second) == *existing->search_hash;
    }
  }

  // 5. Text step.
  std::string text_status = "indexed";
  // A failed or blank extraction does not fail the indexing. The file gets the status
  // "unsupportedTextExtraction", and the reason becomes a note that is added to its search content
  // below.
  auto extracted = [&](const core::Result<std::string>& result, const char* empty_note) {
    if (result && !core::text::is_blank(*result)) {
      text = *result;
    } else {
      text_status = "unsupportedTextExtraction";
      note = result ? std::string(empty_note) : result.error();
    }
  };
  if (file_kind == "pdf" || (file_kind == "ebook" && names.extension == "epub")) {
    if (search_row_intact) {
      // Without a new extraction the earlier outcome has to be restored, or a PDF that once gave
      // no text would now be stored as "indexed".
      text_status = *existing->text_status;
    } else {
      if (batched_) {
        // Extraction can be slow: never hold the write lock through it.
        if (auto flushed = flush(); !flushed) return core::fail(flushed.error());
        if (auto committed = commit_batch(); !committed) return core::fail(committed.error());
      }
      if (file_kind == "pdf") {
        extracted(extract_pdf_text(file_path), "PDF text extraction returned empty content");
      } else {
        extracted(extract_epub_text(file_path), "EPUB text extraction returned empty content");
      }
    }
  } else if (file_kind == "ebook") {
    text_status = "unsupportedTextExtraction";
    note = "MOBI/AZW3 text extraction is not supported yet";
  } else if ((file_kind == "text" || file_kind == "markdown") && core::text::is_valid_utf8(bytes)) {
    // A text or Markdown file that is not valid UTF-8 does not get here. It keeps empty text and
    // the status "indexed", its front matter is not parsed, and it is searched by title and path.
    text = bytes;
    if (file_kind == "markdown") {
      // Parsed even when the search row is intact, because the upsert overwrites the title, URL
      // and id columns with the values found here.
      MarkdownFrontMatter parsed = parse_markdown_front_matter(text);
      if (parsed.front_matter) front_matter_json = core::json::write_compact(*parsed.front_matter);
      if (parsed.title) title = parsed.title;
      source_url = parsed.source_url;
      vessa_id = parsed.vessa_id;
      // Set before the later checks, so a Markdown file without an id keeps this reason: step 9
      // leaves an existing conflict alone.
      if (!vessa_id || core::text::is_blank(*vessa_id)) conflict_status = "frontmatter_missing_vessa_id";
    }
  }
  index_status = text_status;
  // A conflict hides the text status in the file's row. The status itself survives in the search
  // state through text_status, from where a later run restores it.
  if (conflict_status) index_status = "conflict";

  // 6. Search content.
  if (!search_row_intact && core::text::is_blank(text)) {
    // Without text, the file can still be found by its title, path, source URL and front matter.
    // This is skipped for an intact search row, for which nothing will be queued.
    text = rag::workspace_file_search_content(title ? *title : names.file_name, *relative, source_url.value_or(""),
                                              front_matter_json.value_or(""));
    if (note) text += "\n" + *note;
  }

  // In batched mode the move lookup and the writes that follow from it share one transaction from
  // here on.
  if (auto opened = begin_write(); !opened) return core::fail(opened.error());

  // 8. A Markdown file that kept its `vessa_id` but lost its old path is the same file, moved.
  std::optional<std::string> kept_id;
  bool had_search_row = false;
  if (existing) {
    kept_id = existing->id;
    // True even when no search state is recorded, since a full-text row may exist without one.
    // Deleting for a file that has none removes nothing.
    had_search_row = true;
  } else if (vessa_id && !core::text::is_blank(*vessa_id)) {
    struct Candidate {
      std::string id, relative_path, absolute_path;
    };
    // The id must stand at one path only among the rows not marked deleted. If a.md and b.md both
    // carry it, neither qualifies, because it would be unclear which one moved.
    auto candidates = connection_.query_all(
        "SELECT f.id, f.relative_path, f.absolute_path FROM workspace_files f "
        "WHERE f.workspace_id = ?1 AND f.vessa_id = ?2 AND f.index_status <> 'deleted' AND NOT EXISTS ("
        "SELECT 1 FROM workspace_files o WHERE o.workspace_id = f.workspace_id AND o.vessa_id = f.vessa_id "
        "AND o.index_status <> 'deleted' AND o.relative_path <> f.relative_path) "
        "ORDER BY " + stamp_order_key("f.updated_at") + " DESC, f.rowid ASC LIMIT 1",
        {workspace_.id, *vessa_id}, [](const sql::Statement& row) -> core::Result<Candidate> {
          auto id = row.get_text(0);
          auto rel = row.get_text(1);
          auto abs = row.get_text(2);
          if (!id) return core::fail(id.error());
          if (!rel) return core::fail(rel.error());
          if (!abs) return core::fail(abs.error());
          return Candidate{std::move(*id), std::move(*rel), std::move(*abs)};
        });
    if (!candidates) return core::fail(candidates.error());
    if (!candidates->empty()) {
      const Candidate& found = candidates->front();
      struct stat old_info {};
      // The old path must be gone. If stat still finds a file there, this one is a copy and gets
      // an id and a row of its own.
      if (::stat(found.absolute_path.c_str(), &old_info) != 0) {
        // The lookup in step 7 found no row at the new path, but it ran before the transaction. A
        // row added there since would collide with the UPDATE below.
        auto removed = connection_.execute(
            "DELETE FROM workspace_files WHERE workspace_id = ?1 AND relative_path = ?2", {workspace_.id, *relative});
        if (!removed) return core::fail(removed.error());
        // Moving the row to the new path keeps its id and creation time. The upsert below then
        // meets it as a conflict on that path and fills in the rest.
        auto moved = connection_.execute(
            "UPDATE workspace_files SET relative_path = ?3, conflict_status = 'path_moved', index_status = 'conflict', "
            "updated_at = ?4 WHERE workspace_id = ?1 AND relative_path = ?2",
            {workspace_.id, found.relative_path, *relative, now});
        if (!moved) return core::fail(moved.error());
        if (!conflict_status) {
          conflict_status = "path_moved";
          index_status = "conflict";
        }
        kept_id = found.id;
        had_search_row = true;
      }
    }
  }

  // 9. Changed outside the program since the last indexing.
  if (detect_external_change_ && existing && existing->content_hash && content_hash &&
      *existing->content_hash != *content_hash && !conflict_status) {
    conflict_status = "external_modified";
    index_status = "conflict";
  }

  // 10-11. The row; the stored id comes back from the upsert, so a concurrent first indexing of the
  // same path can never leave a search row under an id that names no row.
  std::string new_id = kept_id.value_or("wfile_" + core::new_ulid());
  // On a conflict the id, created_at and the linked entity columns are not in the update list, so
  // an existing row keeps them. The remaining columns take the new values, and a null here clears
  // what was stored.
  auto stored_id = connection_.query_row(
      "INSERT INTO workspace_files (id, workspace_id, relative_path, absolute_path, file_name, extension, mime_type, "
      "file_kind, size, mtime, content_hash, front_matter_json, title, source_url, vessa_id, linked_entity_type, "
      "linked_entity_id, index_status, conflict_status, last_indexed_at, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, NULL, NULL, ?16, ?17, ?18, ?18, ?18) "
      "ON CONFLICT(workspace_id, relative_path) DO UPDATE SET absolute_path = excluded.absolute_path, "
      "file_name = excluded.file_name, extension = excluded.extension, mime_type = excluded.mime_type, "
      "file_kind = excluded.file_kind, size = excluded.size, mtime = excluded.mtime, "
      "content_hash = excluded.content_hash, front_matter_json = excluded.front_matter_json, title = excluded.title, "
      "source_url = excluded.source_url, vessa_id = excluded.vessa_id, index_status = excluded.index_status, "
      "conflict_status = excluded.conflict_status, last_indexed_at = excluded.last_indexed_at, "
      "updated_at = excluded.updated_at RETURNING id",
      {new_id, workspace_.id, *relative, core::text::lossy_utf8(file_path.string()), names.file_name,
       sql::param(names.extension), sql::param(kind.mime ? std::optional<std::string>(kind.mime) : std::nullopt),
       std::string(file_kind), size, sql::param(mtime), sql::param(content_hash), sql::param(front_matter_json),
       sql::param(title), sql::param(source_url), sql::param(vessa_id), index_status, sql::param(conflict_status),
       now},
      [](const sql::Statement& row) { return row.get_text(0); });
  if (!stored_id) return core::fail(stored_id.error());
  // A different id means that a row at this path existed after all, written since step 7. It may
  // have a search row, so flush() is told to delete one.
  if (*stored_id != new_id) had_search_row = true;

  // 12. The search row (queued; see flush()).
  if (!search_row_intact) {
    // The size has to be added before the next statement moves the text away.
    pending_bytes_ += text.size();
    pending_.push_back(PendingSearchRow{*stored_id, std::move(text), title, *relative, now, source_key, text_status,
                                        had_search_row});
  }
  if (auto ended = end_file(); !ended) return core::fail(ended.error());

  // 13. The row as stored.
  return get_workspace_file_at_connection(connection_, workspace_.id, *relative);
}

// Indexes a single file without batching, so its search row is written before index() returns and
// no transaction is held across the steps.
core::Result<std::optional<DesktopWorkspaceFileRecord>> upsert_workspace_file(const sql::Connection& connection,
                                                                              const DesktopWorkspaceRecord& workspace,
                                                                              const fs::path& file_path,
                                                                              bool detect_external_change) {
  WorkspaceIndexer indexer(connection, workspace, detect_external_change, false);
  auto record = indexer.index(file_path);
  // Called for its status, which the destructor would discard. If indexing itself failed, that
  // error is the one returned.
  if (auto finished = indexer.finish(); !finished && record) return core::fail(finished.error());
  return record;
}

// For files that the program has just written: the check for outside changes is off, as a changed
// hash is expected here. An unknown workspace id is an error.
core::Result<std::optional<DesktopWorkspaceFileRecord>> index_workspace_file_after_write(
    const std::optional<std::string>& db_path, const std::string& workspace_id, const fs::path& file_path) {
  auto resolved = resolve_database_path(db_path);
  if (!resolved) return core::fail(resolved.error());
  auto connection = local_connection(resolved->string());
  if (!connection) return core::fail(connection.error());
  auto workspace = get_workspace_by_id_at_connection(*connection, workspace_id);
  if (!workspace) return core::fail(workspace.error());
  if (!*workspace) return core::fail("workspace not found");
  return upsert_workspace_file(*connection, **workspace, file_path, false);
}

// No row at that path is an empty optional and not a failure, so callers have to test the result
// and then its value.
core::Result<std::optional<DesktopWorkspaceFileRecord>> get_workspace_file_at_connection(
    const sql::Connection& connection, const std::string& workspace_id, const std::string& relative_path) {
  auto rows = connection.query_all("SELECT * FROM workspace_files WHERE workspace_id = ?1 AND relative_path = ?2",
                                   {workspace_id, relative_path}, workspace_file_from_row);
  if (!rows) return core::fail(rows.error());
  if (rows->empty()) return std::optional<DesktopWorkspaceFileRecord>{};
  return std::optional<DesktopWorkspaceFileRecord>(std::move(rows->front()));
}

// Answers the paths in no particular order, including those of rows marked "deleted".
core::Result<std::vector<std::string>> list_workspace_file_paths(const sql::Connection& connection,
                                                                 const std::string& workspace_id) {
  return connection.query_all("SELECT relative_path FROM workspace_files WHERE workspace_id = ?1", {workspace_id},
                              [](const sql::Statement& row) { return row.get_text(0); });
}

}  // namespace vessa::viewpoint_store::domain
