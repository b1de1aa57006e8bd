#include "viewpoint_store/rag/index.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "viewpoint_store/rag/embedding.hpp"
#include "viewpoint_store/rag/hash_embedding.hpp"
#include "viewpoint_store/rag/parallel.hpp"
#include "viewpoint_store/rag/unicode.hpp"
#include "viewpoint_store/rag/vector_table.hpp"

namespace vessa::viewpoint_store::rag {
namespace {
using core::sqlite::Connection;
using core::sqlite::Param;
using core::sqlite::Statement;

// Rebuilds from the main thread and the bridge thread would otherwise interleave their DELETE and
// INSERT steps, or one would wait past the busy timeout on the other's write lock.
std::mutex& rebuild_mutex() {
  static std::mutex mutex;
  return mutex;
}

constexpr std::string_view kEmbedderKey = "embedder";
const std::string kDot = " \xC2\xB7 ";  // " · "

std::optional<std::string> opt(const Statement& row, int index, std::string& error) {
  auto v = row.get_opt_text(index);
  if (!v) {
    if (error.empty()) error = v.error();
    return std::nullopt;
  }
  return *v;
}

std::string join_present(std::initializer_list<const std::optional<std::string>*> parts) {
  std::string out;
  bool first = true;
  for (const auto* part : parts) {
    if (!*part) continue;
    if (!first) out.push_back('\n');
    out += **part;
    first = false;
  }
  return out;
}

std::string source_citation(std::string_view prefix, const std::optional<std::string>& source_type,
                            const std::optional<std::string>& source_id, const std::string& fallback) {
  std::string out = std::string(prefix) + kDot;
  if (!source_type) return out + fallback;
  if (!source_id || source_id->empty()) return out + *source_type;
  return out + *source_type + "/" + *source_id;
}

std::string nfc(std::optional<std::string> text) { return unicode::to_nfc(text.value_or("")); }

// SQL's TRIM(a || ' ' || b ...) over COALESCE(x, ''): the parts joined by single spaces, then spaces
// (only U+0020) cut from both ends.
std::string joined_trimmed(std::initializer_list<const std::optional<std::string>*> parts) {
  std::string out;
  bool first = true;
  for (const auto* part : parts) {
    if (!first) out.push_back(' ');
    if (*part) out += **part;
    first = false;
  }
  const auto begin = out.find_first_not_of(' ');
  if (begin == std::string::npos) return {};
  const auto end = out.find_last_not_of(' ');
  return out.substr(begin, end - begin + 1);
}

Param text_or_null(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

// One library item as the index holds it: its vector record and its full-text row.
struct IndexedItem {
  RagEmbeddingRecord record;
  std::string fts_content;
  std::vector<Param> fts_values;  // the table's UNINDEXED columns, in order
};

using ItemReader = IndexedItem (*)(const Statement& row, std::string& error);

struct KindSpec {
  IndexedKind kind;
  std::string_view name;  // the `kind` of its vectors
  std::string_view select;  // reads the columns `read` expects, from its source table
  std::string_view source_table;
  std::string_view fts_table;
  std::string_view fts_columns;  // the UNINDEXED columns; the first is the record's id
  ItemReader read;
};

IndexedItem read_viewpoint(const Statement& row, std::string& error) {
  IndexedItem item;
  RagEmbeddingRecord& r = item.record;
  r.kind = "VIEWPOINT";
  r.entity_id = opt(row, 0, error).value_or("");
  auto content = opt(row, 1, error);
  r.embedding_text = nfc(content);
  r.source_type = opt(row, 2, error);
  r.source_id = opt(row, 3, error);
  auto updated_at = opt(row, 4, error);
  r.updated_at = updated_at.value_or("");
  r.title = "Local Viewpoint";
  r.citation = source_citation("Viewpoint", r.source_type, r.source_id, r.entity_id);
  if (r.source_id)
    if (auto colon = r.source_id->find(':'); colon != std::string::npos) r.block_id = r.source_id->substr(colon + 1);
  item.fts_content = r.embedding_text;
  item.fts_values = {r.entity_id, r.source_type.value_or(""), r.source_id.value_or(""), text_or_null(updated_at)};
  return item;
}

IndexedItem read_annotation(const Statement& row, std::string& error) {
  IndexedItem item;
  RagEmbeddingRecord& r = item.record;
  r.kind = "ANNOTATION";
  r.entity_id = opt(row, 0, error).value_or("");
  auto target_type = opt(row, 1, error);
  auto target_id = opt(row, 2, error);
  auto block_id = opt(row, 3, error);
  auto selected = opt(row, 4, error);
  auto content = opt(row, 5, error);
  r.target_id = target_id.value_or("");
  r.block_id = block_id.value_or("");
  r.embedding_text = nfc(selected.value_or("") + "\n" + content.value_or(""));
  r.source_type = opt(row, 6, error);
  r.source_id = opt(row, 7, error);
  auto updated_at = opt(row, 8, error);
  r.updated_at = updated_at.value_or("");
  r.title = target_type.value_or("") + " Annotation";
  r.citation = source_citation("Annotation", r.source_type, r.source_id,
                               target_type.value_or("") + "/" + *r.target_id + "#" + *r.block_id);
  item.fts_content = nfc(joined_trimmed({&selected, &content}));
  item.fts_values = {r.entity_id,  text_or_null(target_type), text_or_null(target_id), text_or_null(block_id),
                     r.source_type.value_or(""), r.source_id.value_or(""), text_or_null(updated_at)};
  return item;
}

IndexedItem read_clip(const Statement& row, std::string& error) {
  IndexedItem item;
  RagEmbeddingRecord& r = item.record;
  r.kind = "CLIP";
  r.entity_id = opt(row, 0, error).value_or("");
  auto extension_id = opt(row, 1, error);
  auto page_title = opt(row, 2, error);
  auto selected = opt(row, 3, error);
  auto note = opt(row, 4, error);
  auto url = opt(row, 5, error);
  auto updated_at = opt(row, 6, error);
  r.updated_at = updated_at.value_or("");
  r.embedding_text = nfc(join_present({&page_title, &selected, &note, &url}));
  r.title = page_title.value_or("Extension Clip");
  r.citation = "Clip" + kDot + extension_id.value_or("");
  r.source_id = extension_id.value_or("");
  item.fts_content = nfc(joined_trimmed({&page_title, &selected, &note, &url}));
  item.fts_values = {r.entity_id, text_or_null(extension_id), page_title.value_or(""), text_or_null(updated_at)};
  return item;
}

IndexedItem read_paper(const Statement& row, std::string& error) {
  IndexedItem item;
  RagEmbeddingRecord& r = item.record;
  r.kind = "PAPER";
  r.entity_id = opt(row, 0, error).value_or("");
  auto title = opt(row, 1, error);
  auto authors = opt(row, 2, error);
  auto arxiv = opt(row, 3, error);
  auto doi = opt(row, 4, error);
  auto source_url = opt(row, 5, error);
  auto abstract_text = opt(row, 6, error);
  auto updated_at = opt(row, 7, error);
  r.updated_at = updated_at.value_or("");
  r.embedding_text = nfc(join_present({&title, &authors, &arxiv, &doi, &source_url, &abstract_text}));
  r.title = title.value_or("");
  r.citation = "Paper" + kDot + source_url.value_or("");
  r.source_type = "LOCAL_PAPER";
  r.source_id = r.entity_id;
  r.target_id = r.entity_id;
  item.fts_content = nfc(joined_trimmed({&title, &authors, &arxiv, &doi, &abstract_text, &source_url}));
  item.fts_values = {r.entity_id, title.value_or(""), source_url.value_or(""), text_or_null(updated_at)};
  return item;
}

IndexedItem read_book(const Statement& row, std::string& error) {
  IndexedItem item;
  RagEmbeddingRecord& r = item.record;
  r.kind = "BOOK";
  r.entity_id = opt(row, 0, error).value_or("");
  auto title = opt(row, 1, error);
  auto author = opt(row, 2, error);
  auto isbn = opt(row, 3, error);
  auto source_url = opt(row, 4, error);
  auto updated_at = opt(row, 5, error);
  r.updated_at = updated_at.value_or("");
  r.embedding_text = nfc(join_present({&title, &author, &isbn, &source_url}));
  r.title = title.value_or("");
  r.citation = "Book" + kDot + source_url.value_or("");
  r.source_type = "LOCAL_BOOK";
  r.source_id = r.entity_id;
  r.target_id = r.entity_id;
  item.fts_content = nfc(joined_trimmed({&title, &author, &isbn, &source_url}));
  item.fts_values = {r.entity_id, title.value_or(""), source_url.value_or(""), text_or_null(updated_at)};
  return item;
}

// Every indexed kind, in the order a rebuild reads them. Text columns that may hold NULL (including
// migrated papers rows) read as absent rather than failing the whole rebuild.
const KindSpec kKinds[] = {
    {IndexedKind::Viewpoint, "VIEWPOINT", "SELECT id, content, source_type, source_id, updated_at FROM viewpoints",
     "viewpoints", "rag_viewpoints_fts", "viewpoint_id, source_type, source_id, updated_at", read_viewpoint},
    {IndexedKind::Annotation, "ANNOTATION",
     "SELECT id, target_type, target_id, block_id, selected_text, content, source_type, source_id, updated_at "
     "FROM annotations",
     "annotations", "rag_annotations_fts",
     "annotation_id, target_type, target_id, block_id, source_type, source_id, updated_at", read_annotation},
    {IndexedKind::Clip, "CLIP",
     "SELECT id, extension_id, page_title, selected_text, note, url, updated_at FROM extension_clips",
     "extension_clips", "rag_clips_fts", "clip_id, extension_id, page_title, updated_at", read_clip},
    {IndexedKind::Paper, "PAPER",
     "SELECT id, title, authors_json, arxiv_id, doi, source_url, abstract_text, updated_at FROM papers", "papers",
     "rag_papers_fts", "paper_id, title, source_url, updated_at", read_paper},
    {IndexedKind::Book, "BOOK", "SELECT id, title, author_string, isbn, source_url, updated_at FROM books", "books",
     "rag_books_fts", "book_id, title, source_url, updated_at", read_book},
};

const KindSpec& spec_of(IndexedKind kind) {
  for (const auto& spec : kKinds)
    if (spec.kind == kind) return spec;
  return kKinds[0];
}

core::Status read_items(const Connection& connection, const KindSpec& spec, const std::optional<std::string>& id,
                        std::vector<IndexedItem>& out) {
  std::string sql(spec.select);
  if (id) sql += " WHERE id = ?1";
  auto statement = connection.prepare(sql);
  if (!statement) return core::fail(statement.error());
  if (id)
    if (auto bound = statement->bind(1, *id); !bound) return bound;
  while (true) {
    auto more = statement->step();
    if (!more) return core::fail(more.error());
    if (!*more) return {};
    std::string error;
    IndexedItem item = spec.read(*statement, error);
    if (!error.empty()) return core::fail(error);
    out.push_back(std::move(item));
  }
}

core::Result<std::vector<IndexedItem>> read_all_items(const Connection& connection) {
  std::vector<IndexedItem> items;
  for (const auto& spec : kKinds)
    if (auto s = read_items(connection, spec, std::nullopt, items); !s) return core::fail(s.error());
  return items;
}

std::string fts_insert_sql(const KindSpec& spec) {
  const auto placeholders = std::count(spec.fts_columns.begin(), spec.fts_columns.end(), ',') + 1;
  std::string sql = "INSERT INTO " + std::string(spec.fts_table) + " (rowid, content, " + std::string(spec.fts_columns) +
                    ") VALUES (?1, ?2";
  for (int i = 0; i < placeholders; ++i) sql += ", ?" + std::to_string(i + 3);
  return sql + ")";
}

core::Status insert_fts_row(Statement& insert, std::int64_t rowid, const IndexedItem& item) {
  if (auto s = insert.bind(1, rowid); !s) return s;
  if (auto s = insert.bind(2, item.fts_content); !s) return s;
  for (std::size_t i = 0; i < item.fts_values.size(); ++i)
    if (auto s = insert.bind(static_cast<int>(i + 3), item.fts_values[i]); !s) return s;
  auto stepped = insert.step();
  if (!stepped) return core::fail(stepped.error());
  return insert.reset();
}

// Marks an index whose full-text rows share the rowid of their item's vector; an index built
// without it is rebuilt before it is kept up item by item.
constexpr std::string_view kLayoutKey = "index_layout";
constexpr std::string_view kLayout = "shared-rowid";

std::string source_mark_key(const KindSpec& spec) { return "source_rowid_max:" + std::string(spec.name); }

core::Result<std::int64_t> max_source_rowid(const Connection& connection, const KindSpec& spec) {
  return connection.query_row("SELECT COALESCE(MAX(rowid), 0) FROM " + std::string(spec.source_table), {},
                              [](const Statement& row) { return row.get_i64(0); });
}

// The newest source rowid of a kind, as the index last saw it: a row added behind the index's back
// moves it even when the counts happen to agree.
core::Status record_source_mark(const Connection& connection, const KindSpec& spec) {
  auto mark = max_source_rowid(connection, spec);
  if (!mark) return core::fail(mark.error());
  return set_rag_index_meta(connection, source_mark_key(spec), std::to_string(*mark));
}
struct WorkspaceFileRow {
  std::string content, file_id, workspace_id, title, relative_path, updated_at;
};

// The files whose search rows are pieces (some maybe still being written): the indexer's alone.
core::Result<std::set<std::string>> pieced_files(const Connection& connection) {
  if (!connection.table_exists("workspace_file_search_pieces")) return std::set<std::string>{};
  auto ids = connection.query_all("SELECT DISTINCT file_id FROM workspace_file_search_pieces", {},
                                  [](const Statement& row) { return row.get_text(0); });
  if (!ids) return core::fail(ids.error());
  return std::set<std::string>(std::make_move_iterator(ids->begin()), std::make_move_iterator(ids->end()));
}

// Reads (and, for Markdown and text files, loads from disk) the rows to write; no write happens here,
// so the rebuild can keep its write lock short.
// With `unkept_only`, only the files no scan keeps a search row for (no indexer note of one).
// With `left`, the files the indexer stores in pieces (those with pieces, and those too long for one
// row) are not read: their ids go into `left`, and their rows stay as the scans write them.
core::Result<std::vector<WorkspaceFileRow>> collect_workspace_file_rows(
    const Connection& connection, const std::optional<std::string>& file_id = std::nullopt, bool unkept_only = false,
    std::set<std::string>* left = nullptr) {
  std::set<std::string> pieced;
  if (left) {
    auto found = pieced_files(connection);
    if (!found) return core::fail(found.error());
    pieced = std::move(*found);
  }
  std::string sql =
      "SELECT id, workspace_id, absolute_path, file_kind, COALESCE(title, file_name), COALESCE(source_url, ''), "
      "COALESCE(front_matter_json, ''), relative_path, updated_at FROM workspace_files "
      "WHERE index_status <> 'deleted'";
  if (file_id) sql += " AND id = ?1";
  if (unkept_only && connection.table_exists("workspace_file_index_state")) {
    sql += " AND NOT EXISTS (SELECT 1 FROM workspace_file_index_state s WHERE s.file_id = workspace_files.id)";
  }
  auto statement = connection.prepare(sql);
  if (!statement) return core::fail(statement.error());
  if (file_id)
    if (auto bound = statement->bind(1, *file_id); !bound) return core::fail(bound.error());
  std::vector<WorkspaceFileRow> rows;
  while (true) {
    auto more = statement->step();
    if (!more) return core::fail(more.error());
    if (!*more) break;
    std::string error;
    WorkspaceFileRow row;
    row.file_id = opt(*statement, 0, error).value_or("");
    row.workspace_id = opt(*statement, 1, error).value_or("");
    std::string absolute_path = opt(*statement, 2, error).value_or("");
    std::string kind = opt(*statement, 3, error).value_or("");
    row.title = opt(*statement, 4, error).value_or("");
    std::string source_url = opt(*statement, 5, error).value_or("");
    std::string front_matter = opt(*statement, 6, error).value_or("");
    row.relative_path = opt(*statement, 7, error).value_or("");
    row.updated_at = opt(*statement, 8, error).value_or("");
    if (!error.empty()) return core::fail(error);
    const bool read_from_disk = kind == "markdown" || kind == "text";
    if (left) {
      std::error_code failed;
      const auto size = read_from_disk ? std::filesystem::file_size(absolute_path, failed) : 0;
      if (pieced.contains(row.file_id) || (!failed && workspace_search_text_in_pieces(static_cast<std::size_t>(size)))) {
        left->insert(row.file_id);
        continue;
      }
    }
    bool have_text = false;
    if (read_from_disk) {
      auto text = core::files::read_file(absolute_path);
      if (text && core::text::is_valid_utf8(*text) && !core::text::is_blank(*text)) {
        row.content = std::move(*text);
        have_text = true;
      }
    }
    if (!have_text) row.content = workspace_file_search_content(row.title, source_url, front_matter, row.relative_path);
    if (core::text::is_blank(row.content)) continue;
    row.content = unicode::to_nfc(row.content);
    rows.push_back(std::move(row));
  }
  return rows;
}

core::Status insert_workspace_file_rows(const Connection& connection, const std::vector<WorkspaceFileRow>& rows) {
  auto insert = connection.prepare(
      "INSERT INTO rag_workspace_files_fts (content, file_id, workspace_id, title, relative_path, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!insert) return core::fail(insert.error());
  for (const auto& row : rows) {
    auto bound = insert->bind_all({row.content, row.file_id, row.workspace_id, row.title, row.relative_path, row.updated_at});
    if (!bound) return bound;
    auto stepped = insert->step();
    if (!stepped) return core::fail(stepped.error());
    auto reset = insert->reset();
    if (!reset) return reset;
  }
  return {};
}

Param opt_param(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

core::Status bind_embedding(Statement& statement, const RagEmbeddingRecord& record, std::string snippet,
                            std::string vector_text, std::optional<std::int64_t> rowid = std::nullopt) {
  // Appended one by one: GCC 12 sees the list-initialised form's temporaries as maybe uninitialised.
  std::vector<Param> values;
  values.reserve(12);
  for (const std::string* text : {&record.kind, &record.entity_id, &record.title, &record.citation}) values.emplace_back(*text);
  for (const auto* text : {&record.source_type, &record.source_id, &record.target_id, &record.block_id})
    values.push_back(opt_param(*text));
  values.emplace_back(std::move(snippet));
  values.emplace_back(record.updated_at);
  values.emplace_back(std::move(vector_text));
  if (rowid) values.emplace_back(*rowid);
  return statement.bind_all(values);
}

std::string snippet_of(const RagEmbeddingRecord& record) {
  return unicode::collapse_white_space(record.embedding_text, 220);
}

// The rebuild's form: rowids given, so that the full-text rows can be written before the vectors.
constexpr std::string_view kInsertEmbeddingAt =
    "INSERT OR REPLACE INTO rag_embeddings (kind, entity_id, title, citation, source_type, source_id, target_id, "
    "block_id, snippet, updated_at, vector_json, rowid) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";

constexpr std::string_view kUpsertEmbedding =
    "INSERT OR REPLACE INTO rag_embeddings (kind, entity_id, title, citation, source_type, source_id, target_id, "
    "block_id, snippet, updated_at, vector_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }


// ON CONFLICT keeps the rowid of an item's vector, and with it that of its full-text row.
constexpr std::string_view kUpdateEmbedding =
    "INSERT INTO rag_embeddings (kind, entity_id, title, citation, source_type, source_id, target_id, block_id, "
    "snippet, updated_at, vector_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
    "ON CONFLICT(kind, entity_id) DO UPDATE SET title = excluded.title, citation = excluded.citation, "
    "source_type = excluded.source_type, source_id = excluded.source_id, target_id = excluded.target_id, "
    "block_id = excluded.block_id, snippet = excluded.snippet, updated_at = excluded.updated_at, "
    "vector_json = excluded.vector_json RETURNING rowid";

std::vector<std::string> texts_of(const std::vector<IndexedItem>& items) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const auto& item : items) texts.push_back(item.record.embedding_text);
  return texts;
}

// What a rebuild renews. The workspace files' rows are kept in step by the scans (each file indexed
// as it changes), so the rebuilds a library write or a query falls back on leave the rows of the
// files a scan keeps as they are (renewing them reads every file of every workspace again, on the
// command's thread) and index only files no scan keeps. The explicit rebuilds (the rebuild command, a
// library restore) renew every row.
enum class RebuildScope { Library, Everything };

// Everything the rebuild writes is read inside its transaction, so a write from another connection
// lands either wholly before it or wholly after it.
core::Status rebuild_in(const Connection& connection, const std::chrono::steady_clock::time_point started,
                        RebuildScope scope) {
  auto items = read_all_items(connection);
  if (!items) return core::fail(items.error());
  // A library rebuild still indexes the files no scan keeps (rows written by other means). Files the
  // indexer stores in pieces keep their rows in either scope: the scans renew those a piece at a time.
  std::set<std::string> left;
  auto workspace_rows = collect_workspace_file_rows(connection, std::nullopt, scope == RebuildScope::Library, &left);
  if (!workspace_rows) return core::fail(workspace_rows.error());
  const std::vector<std::string> texts = texts_of(*items);
  // Embedding runs while the old rows are cleared; the two do not depend on each other. The future
  // joins on every return path.
  auto embedding = std::async(std::launch::async, [&texts] { return embed_texts_tagged(texts); });

  for (const auto& spec : kKinds)
    if (auto s = connection.execute("DELETE FROM " + std::string(spec.fts_table)); !s) return core::fail(s.error());
  if (scope == RebuildScope::Everything && left.empty()) {
    if (auto s = connection.execute("DELETE FROM rag_workspace_files_fts"); !s) return core::fail(s.error());
  } else if (scope == RebuildScope::Everything) {
    for (const char* text : {"CREATE TEMP TABLE IF NOT EXISTS rag_left_files (file_id TEXT PRIMARY KEY)",
                             "DELETE FROM temp.rag_left_files"}) {
      if (auto s = connection.execute(text); !s) return core::fail(s.error());
    }
    auto noted = connection.prepare("INSERT INTO temp.rag_left_files (file_id) VALUES (?1)");
    if (!noted) return core::fail(noted.error());
    for (const auto& id : left) {
      if (auto s = noted->reset(); !s) return s;
      if (auto s = noted->bind(1, id); !s) return s;
      if (auto s = noted->step(); !s) return core::fail(s.error());
    }
    // The pieces, in a table of their own, all stay (a deleted file's go in the scan's sweep).
    if (auto s = connection.execute(
            "DELETE FROM rag_workspace_files_fts WHERE file_id NOT IN (SELECT file_id FROM temp.rag_left_files)");
        !s)
      return core::fail(s.error());
  } else if (!workspace_rows->empty()) {
    // Their earlier rows go in one pass over the table (its file id has no index).
    for (const char* text : {"CREATE TEMP TABLE IF NOT EXISTS rag_unkept_files (file_id TEXT PRIMARY KEY)",
                             "DELETE FROM temp.rag_unkept_files"}) {
      if (auto s = connection.execute(text); !s) return core::fail(s.error());
    }
    auto noted = connection.prepare("INSERT OR IGNORE INTO temp.rag_unkept_files (file_id) VALUES (?1)");
    if (!noted) return core::fail(noted.error());
    for (const auto& row : *workspace_rows) {
      if (auto s = noted->reset(); !s) return s;
      if (auto s = noted->bind(1, row.file_id); !s) return s;
      if (auto s = noted->step(); !s) return core::fail(s.error());
    }
    if (auto s = connection.execute(
            "DELETE FROM rag_workspace_files_fts WHERE file_id IN (SELECT file_id FROM temp.rag_unkept_files)");
        !s)
      return core::fail(s.error());
  }
  if (auto s = insert_workspace_file_rows(connection, *workspace_rows); !s) return s;
  if (auto s = connection.execute("DELETE FROM rag_embeddings"); !s) return core::fail(s.error());
  // Item i is stored under rowid i + 1 in its full-text table, `rag_embeddings` and the vector table.
  {
    std::vector<Statement> fts_inserts;
    for (const auto& spec : kKinds) {
      auto insert = connection.prepare(fts_insert_sql(spec));
      if (!insert) return core::fail(insert.error());
      fts_inserts.push_back(std::move(*insert));
    }
    for (std::size_t i = 0; i < items->size(); ++i) {
      const IndexedItem& item = (*items)[i];
      const auto kind = static_cast<std::size_t>(
          std::find_if(std::begin(kKinds), std::end(kKinds), [&](const KindSpec& k) { return k.name == item.record.kind; }) -
          std::begin(kKinds));
      if (auto s = insert_fts_row(fts_inserts[kind], static_cast<std::int64_t>(i + 1), item); !s) return s;
    }
  }

  const EmbeddingBatch batch = embedding.get();
  const std::size_t dim = batch.vectors.empty() ? kEmbeddingDim : batch.vectors.front().size();
  const std::size_t pairs = std::min(items->size(), batch.vectors.size());
  std::vector<std::pair<std::int64_t, const std::vector<float>*>> stored;
  {
    auto upsert = connection.prepare(kInsertEmbeddingAt);
    if (!upsert) return core::fail(upsert.error());
    stored.reserve(pairs);
    // Row texts are made a block at a time on a few threads, so the JSON of a large library is
    // never held whole.
    constexpr std::size_t kBlock = 4096;
    std::vector<std::string> snippets, vector_texts;
    for (std::size_t i = 0; i < pairs; ++i) {
      if (i % kBlock == 0) {
        const std::size_t n = std::min(kBlock, pairs - i);
        snippets.assign(n, {});
        vector_texts.assign(n, {});
        parallel_for(n, [&](std::size_t k) {
          snippets[k] = snippet_of((*items)[i + k].record);
          vector_texts[k] = vector_json(batch.vectors[i + k]);
        });
      }
      const std::int64_t rowid = static_cast<std::int64_t>(i + 1);
      if (auto s = bind_embedding(*upsert, (*items)[i].record, std::move(snippets[i % kBlock]),
                                  std::move(vector_texts[i % kBlock]), rowid);
          !s)
        return s;
      auto stepped = upsert->step();
      if (!stepped) return core::fail(stepped.error());
      if (auto s = upsert->reset(); !s) return s;
      stored.emplace_back(rowid, &batch.vectors[i]);
    }
  }
  // A repeated (kind, id) would have replaced an earlier row under a new rowid; then the table is
  // filled from what was stored instead.
  auto rows = count_rag_embeddings(connection);
  if (!rows) return core::fail(rows.error());
  auto in_use = *rows == stored.size() ? sync_sqlite_vec_index(connection, stored) : sync_sqlite_vec_index(connection);
  if (!in_use) return core::fail(in_use.error());
  auto vectors = count_index_vectors(connection, *in_use);
  if (!vectors) return core::fail(vectors.error());
  auto sources = count_rag_sources(connection);
  if (!sources) return core::fail(sources.error());

  const std::pair<std::string_view, std::string> meta[] = {
      {"engine", *in_use ? "sqlite-vec" : "native-table"},
      {"indexed_at", core::current_timestamp()},
      {"vector_count", std::to_string(*vectors)},
      {"source_count", std::to_string(*sources)},
      {"embedding_dim", std::to_string(dim)},
      {kEmbedderKey, batch.embedder},
      {kLayoutKey, std::string(kLayout)},
  };
  for (const auto& [key, value] : meta)
    if (auto s = set_rag_index_meta(connection, key, value); !s) return s;
  for (const auto& spec : kKinds)
    if (auto s = record_source_mark(connection, spec); !s) return s;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return set_rag_index_meta(connection, "rebuild_duration_ms", std::to_string(non_negative(elapsed.count())));
}

core::Status refresh_locked(const Connection& connection, RebuildScope scope) {
  const auto started = std::chrono::steady_clock::now();
  if (!core::sqlite::in_transaction(connection) && current_embedder_id() != kHashEmbedder) {
    // A model's vectors are made once before the write lock is taken, so that inside it the cache
    // answers and other writers wait only for the writing itself.
    auto items = read_all_items(connection);
    if (!items) return core::fail(items.error());
    (void)embed_texts_tagged(texts_of(*items));
  }
  // The extension goes into the connection before the write starts (its table may need creating).
  if (auto table = ensure_sqlite_vec_table(connection); !table) return core::fail(table.error());
  auto write = core::sqlite::Transaction::begin(connection);
  if (!write) return core::fail(write.error());
  if (auto s = rebuild_in(connection, started, scope); !s) return s;
  return write->commit();
}

core::Status full_rebuild(const Connection& connection, RebuildScope scope) {
  // A caller inside its own transaction already holds the write lock; waiting here for a rebuild of
  // another thread, which waits for that lock, would only end at the busy timeout.
  if (core::sqlite::in_transaction(connection)) return refresh_locked(connection, scope);
  std::lock_guard lock(rebuild_mutex());
  return refresh_locked(connection, scope);
}

// True when the stored index can be kept up item by item: built in the shared-rowid layout by the
// embedder that would embed now.
core::Result<bool> upkeep_possible(const Connection& connection, const std::string& embedder) {
  auto stored = get_rag_index_meta(connection, kEmbedderKey);
  if (!stored) return core::fail(stored.error());
  if (!*stored || **stored != embedder) return false;
  auto layout = get_rag_index_meta(connection, kLayoutKey);
  if (!layout) return core::fail(layout.error());
  return *layout && **layout == kLayout;
}

// The counts the index status reports, kept true after an item-by-item change as a rebuild leaves them.
core::Status store_counts(const Connection& connection, bool vector_table_in_use) {
  auto vectors = count_index_vectors(connection, vector_table_in_use);
  if (!vectors) return core::fail(vectors.error());
  auto sources = count_rag_sources(connection);
  if (!sources) return core::fail(sources.error());
  if (auto s = set_rag_index_meta(connection, "vector_count", std::to_string(*vectors)); !s) return s;
  return set_rag_index_meta(connection, "source_count", std::to_string(*sources));
}

core::Status update_one(const Connection& connection, const KindSpec& spec, const std::string& id) {
  std::vector<IndexedItem> found;
  if (auto s = read_items(connection, spec, id, found); !s) return s;
  auto existing = connection.query_all("SELECT rowid FROM rag_embeddings WHERE kind = ?1 AND entity_id = ?2",
                                       {std::string(spec.name), id}, [](const Statement& row) { return row.get_i64(0); });
  if (!existing) return core::fail(existing.error());
  auto in_use = ensure_sqlite_vec_table(connection);
  if (!in_use) return core::fail(in_use.error());
  for (std::int64_t rowid : *existing) {
    if (auto s = connection.execute("DELETE FROM " + std::string(spec.fts_table) + " WHERE rowid = ?1", {rowid}); !s)
      return core::fail(s.error());
    if (*in_use)
      if (auto s = connection.execute("DELETE FROM rag_embeddings_vec WHERE rowid = ?1", {rowid}); !s)
        return core::fail(s.error());
  }
  if (found.empty()) {
    if (auto s = connection.execute("DELETE FROM rag_embeddings WHERE kind = ?1 AND entity_id = ?2",
                                    {std::string(spec.name), id});
        !s)
      return core::fail(s.error());
    if (auto s = store_counts(connection, *in_use); !s) return s;
    return record_source_mark(connection, spec);
  }
  const IndexedItem& item = found.front();
  EmbeddingBatch batch = embed_texts_tagged({item.record.embedding_text});
  auto possible = upkeep_possible(connection, batch.embedder);
  if (!possible) return core::fail(possible.error());
  // The model failed just now, or the index holds another embedder's vectors: only a rebuild keeps
  // every vector comparable.
  if (!*possible || batch.vectors.size() != 1) return full_rebuild(connection, RebuildScope::Library);
  auto upsert = connection.prepare(kUpdateEmbedding);
  if (!upsert) return core::fail(upsert.error());
  if (auto s = bind_embedding(*upsert, item.record, snippet_of(item.record), vector_json(batch.vectors.front())); !s)
    return s;
  auto stepped = upsert->step();
  if (!stepped) return core::fail(stepped.error());
  if (!*stepped) return core::fail(core::ErrorKind::NotFound, "Query returned no rows");
  auto rowid = upsert->get_i64(0);
  if (!rowid) return core::fail(rowid.error());
  upsert = core::sqlite::Statement();
  auto insert = connection.prepare(fts_insert_sql(spec));
  if (!insert) return core::fail(insert.error());
  if (auto s = insert_fts_row(*insert, *rowid, item); !s) return s;
  if (*in_use) {
    auto added = connection.execute("INSERT INTO rag_embeddings_vec (rowid, embedding) VALUES (?1, ?2)",
                                    {*rowid, float32_blob(batch.vectors.front())});
    if (!added) return core::fail(added.error());
  }
  if (auto s = store_counts(connection, *in_use); !s) return s;
  return record_source_mark(connection, spec);
}

}  // namespace

core::Status refresh_local_rag_indexes(const Connection& connection) {
  return full_rebuild(connection, RebuildScope::Everything);
}

core::Status update_record_index(const Connection& connection, IndexedKind kind, const std::string& id) {
  auto scope = core::sqlite::Transaction::begin(connection);
  if (!scope) return core::fail(scope.error());
  auto possible = upkeep_possible(connection, current_embedder_id());
  if (!possible) return core::fail(possible.error());
  if (auto s = *possible ? update_one(connection, spec_of(kind), id) : full_rebuild(connection, RebuildScope::Library);
      !s)
    return s;
  return scope->commit();
}

namespace {
std::uint64_t source_count(const DesktopRagSourceBreakdown& b, IndexedKind kind) {
  switch (kind) {
    case IndexedKind::Viewpoint: return b.viewpoints;
    case IndexedKind::Annotation: return b.annotations;
    case IndexedKind::Clip: return b.clips;
    case IndexedKind::Paper: return b.papers;
    case IndexedKind::Book: return b.books;
  }
  return 0;
}

// What the check found: the index in step or not, or the vector table still to be made (which
// writes, so it is made outside the check's read).
enum class Step { InStep, OutOfStep, MakeVectorTable };

core::Result<Step> in_step_with(const Connection& connection, const DesktopRagSourceBreakdown& breakdown,
                                bool vector_table_unmade) {
  auto possible = upkeep_possible(connection, current_embedder_id());
  if (!possible) return core::fail(possible.error());
  if (!*possible) return Step::OutOfStep;
  auto table = sqlite_vec_table_ready(connection);
  if (!table) return core::fail(table.error());
  if (*table && !**table && !vector_table_unmade) return Step::MakeVectorTable;
  const bool in_use = *table && **table;
  // Per kind: its full-text rows and its vectors, the newest source row the index saw and the newest
  // there is; then all vectors. One statement, as this runs before every query. Counting the
  // full-text tables' size records is far cheaper than counting the tables themselves.
  std::string sql = "SELECT ";
  std::vector<core::sqlite::Param> params;
  for (const auto& spec : kKinds) {
    params.emplace_back(std::in_place_type<std::string>, spec.name);
    const std::string kind = "?" + std::to_string(params.size());
    params.emplace_back(std::in_place_type<std::string>, source_mark_key(spec));
    const std::string mark = "?" + std::to_string(params.size());
    sql += "(SELECT COUNT(*) FROM " + std::string(spec.fts_table) + "_docsize), (SELECT COUNT(*) FROM rag_embeddings " +
           "WHERE kind = " + kind + "), (SELECT value FROM rag_index_meta WHERE key = " + mark +
           "), (SELECT COALESCE(MAX(rowid), 0) FROM " + std::string(spec.source_table) + "), ";
  }
  sql += "(SELECT COUNT(*) FROM rag_embeddings)";
  auto statement = connection.prepare(sql);
  if (!statement) return core::fail(statement.error());
  if (auto s = statement->bind_all(params); !s) return core::fail(s.error());
  auto more = statement->step();
  if (!more) return core::fail(more.error());
  if (!*more) return core::fail(core::ErrorKind::NotFound, "Query returned no rows");
  std::int64_t total_vectors = 0;
  int column = 0;
  for (const auto& spec : kKinds) {
    const std::uint64_t sources = source_count(breakdown, spec.kind);
    auto rows = statement->get_i64(column++);
    if (!rows) return core::fail(rows.error());
    auto vectors = statement->get_i64(column++);
    if (!vectors) return core::fail(vectors.error());
    total_vectors += *vectors;
    if (non_negative(*rows) != sources || non_negative(*vectors) != sources) return Step::OutOfStep;
    auto mark = statement->get_opt_text(column++);
    if (!mark) return core::fail(mark.error());
    auto newest = statement->get_i64(column++);
    if (!newest) return core::fail(newest.error());
    if (!*mark || **mark != std::to_string(*newest)) return Step::OutOfStep;
  }
  auto all_vectors = statement->get_i64(column);
  if (!all_vectors) return core::fail(all_vectors.error());
  if (*all_vectors != total_vectors) return Step::OutOfStep;  // a kind no table feeds
  if (in_use) {
    auto table = count_sqlite_vec_embeddings(connection);
    if (!table) return core::fail(table.error());
    if (*table && static_cast<std::int64_t>(**table) != *all_vectors) return Step::OutOfStep;
  }
  return Step::InStep;
}

}  // namespace

namespace {
// The check in one read, so that a write committed between two of its counts cannot look like an
// index out of step (which would rebuild it). With `only_leftovers_when_empty`, a library without
// embeddable records is in step unless vectors are left over.
core::Result<bool> check_index(const Connection& connection, bool only_leftovers_when_empty) {
  bool vector_table_unmade = false;
  for (;;) {
    Step step;
    {
      auto read = core::sqlite::Transaction::begin(connection, core::sqlite::Transaction::Mode::Deferred);
      if (!read) return core::fail(read.error());
      auto breakdown = build_rag_source_breakdown(connection);
      if (!breakdown) return core::fail(breakdown.error());
      // Only kinds that get embeddings can ever give vectors: article captures and workspace files
      // alone must not rebuild on every call.
      const std::uint64_t embeddable =
          breakdown->viewpoints + breakdown->annotations + breakdown->clips + breakdown->papers + breakdown->books;
      if (only_leftovers_when_empty && embeddable == 0) {
        auto vectors = count_rag_embeddings(connection);
        if (!vectors) return core::fail(vectors.error());
        return *vectors == 0;
      }
      auto found = in_step_with(connection, *breakdown, vector_table_unmade);
      if (!found) return core::fail(found.error());
      step = *found;
    }
    if (step != Step::MakeVectorTable) return step == Step::InStep;
    // Made outside the read; if it cannot be made, the check goes on without it, as before.
    auto made = ensure_sqlite_vec_table(connection);
    if (!made) return core::fail(made.error());
    vector_table_unmade = !*made;
  }
}
}  // namespace

core::Result<bool> rag_index_in_step(const Connection& connection) { return check_index(connection, false); }

core::Result<bool> ensure_rag_index_ready_rebuilt(const Connection& connection) {
  auto in_step = check_index(connection, true);
  if (!in_step) return core::fail(in_step.error());
  if (*in_step) return false;
  if (auto s = full_rebuild(connection, RebuildScope::Library); !s) return core::fail(s.error());
  return true;
}

core::Status ensure_rag_index_ready(const Connection& connection) {
  auto rebuilt = ensure_rag_index_ready_rebuilt(connection);
  if (!rebuilt) return core::fail(rebuilt.error());
  return {};
}

std::string workspace_file_search_content(std::string_view title, std::string_view relative_path,
                                          std::string_view source_url, std::string_view front_matter_json) {
  std::string out;
  for (std::string_view part : {title, relative_path, source_url, front_matter_json}) {
    if (core::text::is_blank(part)) continue;
    if (!out.empty()) out.push_back('\n');
    out += part;
  }
  return out;
}

core::Status rebuild_workspace_file_fts(const Connection& connection) {
  auto rows = collect_workspace_file_rows(connection);
  if (!rows) return core::fail(rows.error());
  return insert_workspace_file_rows(connection, *rows);
}

core::Status remove_workspace_file_index(const Connection& connection, const std::string& file_id) {
  auto removed = connection.execute("DELETE FROM rag_workspace_files_fts WHERE file_id = ?1", {file_id});
  if (!removed) return core::fail(removed.error());
  return {};
}

core::Status upsert_workspace_file_index(const Connection& connection, const std::string& file_id) {
  auto scope = core::sqlite::Transaction::begin(connection);
  if (!scope) return core::fail(scope.error());
  if (auto s = remove_workspace_file_index(connection, file_id); !s) return s;
  auto rows = collect_workspace_file_rows(connection, file_id);
  if (!rows) return core::fail(rows.error());
  if (auto s = insert_workspace_file_rows(connection, *rows); !s) return s;
  return scope->commit();
}

core::Status upsert_rag_embedding(const Connection& connection, const RagEmbeddingRecord& record,
                                  const std::vector<float>& vector) {
  auto statement = connection.prepare(kUpsertEmbedding);
  if (!statement) return core::fail(statement.error());
  if (auto s = bind_embedding(*statement, record, snippet_of(record), vector_json(vector)); !s) return s;
  auto stepped = statement->step();
  if (!stepped) return core::fail(stepped.error());
  return {};
}

core::Status set_rag_index_meta(const Connection& connection, std::string_view key, std::string_view value) {
  auto done = connection.execute(
      "INSERT INTO rag_index_meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {std::string(key), std::string(value)});
  if (!done) return core::fail(done.error());
  return {};
}

core::Result<std::optional<std::string>> get_rag_index_meta(const Connection& connection, std::string_view key) {
  auto statement = connection.prepare("SELECT value FROM rag_index_meta WHERE key = ?1");
  if (!statement) return core::fail(statement.error());
  if (auto s = statement->bind(1, std::string(key)); !s) return core::fail(s.error());
  auto more = statement->step();
  if (!more) return core::fail(more.error());
  if (!*more) return std::optional<std::string>{};
  auto value = statement->get_text(0);
  if (!value) return core::fail(value.error());
  return std::optional<std::string>{std::move(*value)};
}

core::Result<std::uint64_t> count_table_rows(const Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return core::fail(statement.error());
  auto more = statement->step();
  if (!more) return core::fail(more.error());
  if (!*more) return core::fail(core::ErrorKind::NotFound, "Query returned no rows");
  auto value = statement->get_i64(0);
  if (!value) return core::fail(value.error());
  return non_negative(*value);
}

core::Result<DesktopRagSourceBreakdown> build_rag_source_breakdown(const Connection& connection) {
  // One statement: this runs before every query.
  auto statement = connection.prepare(
      "SELECT (SELECT COUNT(*) FROM viewpoints), (SELECT COUNT(*) FROM annotations), "
      "(SELECT COUNT(*) FROM extension_clips), (SELECT COUNT(*) FROM papers), (SELECT COUNT(*) FROM books), "
      "(SELECT COUNT(*) FROM local_article_captures), "
      "(SELECT COUNT(*) FROM workspace_files WHERE index_status <> 'deleted')");
  if (!statement) return core::fail(statement.error());
  auto more = statement->step();
  if (!more) return core::fail(more.error());
  if (!*more) return core::fail(core::ErrorKind::NotFound, "Query returned no rows");
  std::uint64_t counts[7];
  for (int i = 0; i < 7; ++i) {
    auto n = statement->get_i64(i);
    if (!n) return core::fail(n.error());
    counts[i] = non_negative(*n);
  }
  DesktopRagSourceBreakdown b;
  b.viewpoints = counts[0];
  b.annotations = counts[1];
  b.clips = counts[2];
  b.papers = counts[3];
  b.books = counts[4];
  b.articles = counts[5] + counts[6];
  return b;
}

core::Result<std::uint64_t> count_rag_sources(const Connection& connection) {
  auto b = build_rag_source_breakdown(connection);
  if (!b) return core::fail(b.error());
  return b->viewpoints + b->annotations + b->clips + b->papers + b->books + b->articles;
}

core::Result<std::uint64_t> count_rag_embeddings(const Connection& connection) {
  return count_table_rows(connection, "SELECT COUNT(*) FROM rag_embeddings");
}

core::Result<std::uint64_t> count_index_vectors(const Connection& connection, bool vector_table_in_use) {
  if (!vector_table_in_use) return count_rag_embeddings(connection);
  auto table = count_sqlite_vec_embeddings(connection);
  if (!table) return core::fail(table.error());
  auto rows = count_rag_embeddings(connection);
  if (!rows) return core::fail(rows.error());
  return table->has_value() ? **table : *rows;
}

namespace {

// The filter's characters are byte units: a byte that is not a UTF-8 continuation byte with the
// continuation bytes after it, no more than its lead byte announces; a stray continuation byte is a
// unit of its own. Every byte that is not a continuation byte starts a unit, so wherever a term of
// whole characters lies in a text, byte for byte, its units are units of the text there, whether or
// not the text is valid UTF-8.
constexpr bool utf8_continuation_byte(unsigned char b) { return (b & 0xC0) == 0x80; }
constexpr std::size_t announced_length(unsigned char b) {
  return b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : 1;
}
std::size_t unit_length(const unsigned char* bytes, std::size_t left) {
  const std::size_t announced = announced_length(bytes[0]);
  std::size_t length = 1;
  while (length < announced && length < left && utf8_continuation_byte(bytes[length])) ++length;
  return length;
}
// A unit's folded bytes packed into one number; its length follows from its bytes (no continuation
// byte is zero).
std::uint32_t unit_key(const unsigned char* bytes, std::size_t length) {
  std::uint32_t key = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char b = bytes[i];
    const unsigned char folded = static_cast<unsigned char>(b + (static_cast<unsigned char>(b - 'A') < 26 ? 32 : 0));
    key |= static_cast<std::uint32_t>(folded) << (8 * i);
  }
  return key;
}

std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return x;
}
std::uint64_t single_hash(std::uint32_t unit) { return mix64(unit); }
std::uint64_t pair_hash(std::uint32_t first, std::uint32_t second) {
  return mix64(((static_cast<std::uint64_t>(first) << 32) | second) ^ 0x9E3779B97F4A7C15ULL);
}

constexpr int kShortFilterProbes = 4;
constexpr unsigned kShortFilterMostBitsLog = 20;  // 128 KiB: a piece of Chinese text holds ~100k pairs
constexpr unsigned kShortFilterFewestBitsLog = 10;
constexpr double kShortFilterBitsPerString = 16;  // about 0.2% false hits at 4 probes

// Probe k of a string's hash, below 2^32: modulo any smaller power of two it is the same probe of the
// smaller filter, so a filter folds in half by ORing its halves.
std::uint32_t probe(std::uint64_t hash, int k) {
  const auto h1 = static_cast<std::uint32_t>(hash);
  const auto h2 = static_cast<std::uint32_t>(hash >> 32) | 1u;
  return h1 + static_cast<std::uint32_t>(k) * h2;
}

}  // namespace

core::sqlite::Blob workspace_piece_short_filter(std::string_view text) {
  std::size_t bits = std::size_t{1} << kShortFilterMostBitsLog;
  std::vector<std::uint8_t> filter(bits / 8, 0);
  auto add = [&](std::uint64_t hash) {
    for (int k = 0; k < kShortFilterProbes; ++k) {
      const std::uint32_t at = probe(hash, k) & static_cast<std::uint32_t>(bits - 1);
      filter[at >> 3] = static_cast<std::uint8_t>(filter[at >> 3] | (1u << (at & 7)));
    }
  };
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::optional<std::uint32_t> previous;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = unit_length(bytes + at, text.size() - at);
    const std::uint32_t unit = unit_key(bytes + at, length);
    // Runs of one character (spaces, rules of dashes) add the same strings again.
    if (unit != previous) add(single_hash(unit));
    if (previous) add(pair_hash(*previous, unit));
    previous = unit;
    at += length;
  }
  // The count of distinct strings as the filled bits tell it; the filter halved while it keeps room
  // enough for them.
  std::size_t set = 0;
  for (std::uint8_t b : filter) set += static_cast<std::size_t>(std::popcount(b));
  unsigned bits_log = kShortFilterMostBitsLog;
  if (set < bits) {
    const double strings = -static_cast<double>(bits) / kShortFilterProbes *
                           std::log1p(-static_cast<double>(set) / static_cast<double>(bits));
    while (bits_log > kShortFilterFewestBitsLog && static_cast<double>(bits / 2) >= strings * kShortFilterBitsPerString) {
      bits /= 2;
      --bits_log;
      for (std::size_t i = 0; i < bits / 8; ++i) filter[i] = static_cast<std::uint8_t>(filter[i] | filter[i + bits / 8]);
    }
  }
  core::sqlite::Blob out;
  out.reserve(1 + bits / 8);
  out.push_back(static_cast<std::uint8_t>(bits_log));
  out.insert(out.end(), filter.begin(), filter.begin() + static_cast<std::ptrdiff_t>(bits / 8));
  return out;
}

bool workspace_piece_may_hold(const std::uint8_t* filter, std::size_t filter_bytes, std::string_view folded_term) {
  if (filter == nullptr || filter_bytes < 2) return true;
  const unsigned bits_log = filter[0];
  if (bits_log < 3 || bits_log > 31 || filter_bytes != 1 + (std::size_t{1} << bits_log) / 8) return true;
  const auto* bytes = reinterpret_cast<const unsigned char*>(folded_term.data());
  // A term that starts inside a character, or ends with one cut short, may lie in the text other than
  // as its units: only terms of one or two whole units are told.
  if (folded_term.empty() || utf8_continuation_byte(bytes[0])) return true;
  std::uint32_t units[2];
  std::size_t count = 0;
  for (std::size_t at = 0; at < folded_term.size();) {
    const std::size_t length = unit_length(bytes + at, folded_term.size() - at);
    if (count == 2 || length != announced_length(bytes[at])) return true;
    units[count++] = unit_key(bytes + at, length);
    at += length;
  }
  const std::uint64_t hash = count == 1 ? single_hash(units[0]) : pair_hash(units[0], units[1]);
  const auto mask = static_cast<std::uint32_t>((std::uint64_t{1} << bits_log) - 1);
  for (int k = 0; k < kShortFilterProbes; ++k) {
    const std::uint32_t at = probe(hash, k) & mask;
    if ((filter[1 + (at >> 3)] & (1u << (at & 7))) == 0) return false;
  }
  return true;
}

}  // namespace vessa::viewpoint_store::rag
