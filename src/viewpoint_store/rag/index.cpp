#include "viewpoint_store/rag/index.hpp"

#include <sqlite3.h>

#include <chrono>
#include <future>
#include <mutex>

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

template <class Map>
core::Status read_rows(const Connection& connection, std::string_view sql, std::vector<RagEmbeddingRecord>& out,
                       Map&& map) {
  auto statement = connection.prepare(sql);
  if (!statement) return core::fail(statement.error());
  while (true) {
    auto more = statement->step();
    if (!more) return core::fail(more.error());
    if (!*more) return {};
    std::string error;
    RagEmbeddingRecord record = map(*statement, error);
    if (!error.empty()) return core::fail(error);
    out.push_back(std::move(record));
  }
}

// Every library item that gets an embedding, in reading order. Text columns that may hold NULL
// (including migrated papers rows) read as absent rather than failing the whole rebuild.
core::Result<std::vector<RagEmbeddingRecord>> read_embedding_records(const Connection& connection) {
  std::vector<RagEmbeddingRecord> records;
  auto status = read_rows(
      connection, "SELECT id, content, source_type, source_id, updated_at FROM viewpoints", records,
      [](const Statement& row, std::string& error) {
        RagEmbeddingRecord r;
        r.kind = "VIEWPOINT";
        r.entity_id = opt(row, 0, error).value_or("");
        r.embedding_text = opt(row, 1, error).value_or("");
        r.source_type = opt(row, 2, error);
        r.source_id = opt(row, 3, error);
        r.updated_at = opt(row, 4, error).value_or("");
        r.title = "Local Viewpoint";
        r.citation = source_citation("Viewpoint", r.source_type, r.source_id, r.entity_id);
        if (r.source_id)
          if (auto colon = r.source_id->find(':'); colon != std::string::npos) r.block_id = r.source_id->substr(colon + 1);
        return r;
      });
  if (!status) return core::fail(status.error());
  status = read_rows(
      connection,
      "SELECT id, target_type, target_id, block_id, selected_text, content, source_type, source_id, updated_at "
      "FROM annotations",
      records, [](const Statement& row, std::string& error) {
        RagEmbeddingRecord r;
        r.kind = "ANNOTATION";
        r.entity_id = opt(row, 0, error).value_or("");
        std::string target_type = opt(row, 1, error).value_or("");
        r.target_id = opt(row, 2, error).value_or("");
        r.block_id = opt(row, 3, error).value_or("");
        r.embedding_text = opt(row, 4, error).value_or("") + "\n" + opt(row, 5, error).value_or("");
        r.source_type = opt(row, 6, error);
        r.source_id = opt(row, 7, error);
        r.updated_at = opt(row, 8, error).value_or("");
        r.title = target_type + " Annotation";
        r.citation = source_citation("Annotation", r.source_type, r.source_id,
                                     target_type + "/" + *r.target_id + "#" + *r.block_id);
        return r;
      });
  if (!status) return core::fail(status.error());
  status = read_rows(
      connection, "SELECT id, extension_id, page_title, selected_text, note, url, updated_at FROM extension_clips",
      records, [](const Statement& row, std::string& error) {
        RagEmbeddingRecord r;
        r.kind = "CLIP";
        r.entity_id = opt(row, 0, error).value_or("");
        std::string extension_id = opt(row, 1, error).value_or("");
        auto page_title = opt(row, 2, error);
        auto selected = opt(row, 3, error);
        auto note = opt(row, 4, error);
        auto url = opt(row, 5, error);
        r.updated_at = opt(row, 6, error).value_or("");
        r.embedding_text = join_present({&page_title, &selected, &note, &url});
        r.title = page_title.value_or("Extension Clip");
        r.citation = "Clip" + kDot + extension_id;
        r.source_id = extension_id;
        return r;
      });
  if (!status) return core::fail(status.error());
  status = read_rows(
      connection,
      "SELECT id, title, authors_json, arxiv_id, doi, source_url, abstract_text, updated_at FROM papers", records,
      [](const Statement& row, std::string& error) {
        RagEmbeddingRecord r;
        r.kind = "PAPER";
        r.entity_id = opt(row, 0, error).value_or("");
        auto title = opt(row, 1, error);
        auto authors = opt(row, 2, error);
        auto arxiv = opt(row, 3, error);
        auto doi = opt(row, 4, error);
        auto source_url = opt(row, 5, error);
        auto abstract_text = opt(row, 6, error);
        r.updated_at = opt(row, 7, error).value_or("");
        r.embedding_text = join_present({&title, &authors, &arxiv, &doi, &source_url, &abstract_text});
        r.title = title.value_or("");
        r.citation = "Paper" + kDot + source_url.value_or("");
        r.source_type = "LOCAL_PAPER";
        r.source_id = r.entity_id;
        r.target_id = r.entity_id;
        return r;
      });
  if (!status) return core::fail(status.error());
  status = read_rows(connection, "SELECT id, title, author_string, isbn, source_url, updated_at FROM books", records,
                     [](const Statement& row, std::string& error) {
                       RagEmbeddingRecord r;
                       r.kind = "BOOK";
                       r.entity_id = opt(row, 0, error).value_or("");
                       auto title = opt(row, 1, error);
                       auto author = opt(row, 2, error);
                       auto isbn = opt(row, 3, error);
                       auto source_url = opt(row, 4, error);
                       r.updated_at = opt(row, 5, error).value_or("");
                       r.embedding_text = join_present({&title, &author, &isbn, &source_url});
                       r.title = title.value_or("");
                       r.citation = "Book" + kDot + source_url.value_or("");
                       r.source_type = "LOCAL_BOOK";
                       r.source_id = r.entity_id;
                       r.target_id = r.entity_id;
                       return r;
                     });
  if (!status) return core::fail(status.error());
  return records;
}

constexpr std::string_view kRefillLibraryFts[] = {
    R"sql(DELETE FROM rag_viewpoints_fts)sql",
    R"sql(INSERT INTO rag_viewpoints_fts (content, viewpoint_id, source_type, source_id, updated_at)
  SELECT content, id, COALESCE(source_type, ''), COALESCE(source_id, ''), updated_at FROM viewpoints)sql",
    R"sql(DELETE FROM rag_annotations_fts)sql",
    R"sql(INSERT INTO rag_annotations_fts (content, annotation_id, target_type, target_id, block_id, source_type, source_id, updated_at)
  SELECT TRIM(COALESCE(selected_text, '') || ' ' || COALESCE(content, '')), id, target_type, target_id, block_id,
         COALESCE(source_type, ''), COALESCE(source_id, ''), updated_at FROM annotations)sql",
    R"sql(DELETE FROM rag_clips_fts)sql",
    R"sql(INSERT INTO rag_clips_fts (content, clip_id, extension_id, page_title, updated_at)
  SELECT TRIM(COALESCE(page_title, '') || ' ' || COALESCE(selected_text, '') || ' ' || COALESCE(note, '') || ' ' ||
              COALESCE(url, '')), id, extension_id, COALESCE(page_title, ''), updated_at FROM extension_clips)sql",
    R"sql(DELETE FROM rag_papers_fts)sql",
    R"sql(INSERT INTO rag_papers_fts (content, paper_id, title, source_url, updated_at)
  SELECT TRIM(COALESCE(title, '') || ' ' || COALESCE(authors_json, '') || ' ' || COALESCE(arxiv_id, '') || ' ' ||
              COALESCE(doi, '') || ' ' || COALESCE(abstract_text, '') || ' ' || COALESCE(source_url, '')),
         id, COALESCE(title, ''), COALESCE(source_url, ''), updated_at FROM papers)sql",
    R"sql(DELETE FROM rag_books_fts)sql",
    R"sql(INSERT INTO rag_books_fts (content, book_id, title, source_url, updated_at)
  SELECT TRIM(COALESCE(title, '') || ' ' || COALESCE(author_string, '') || ' ' || COALESCE(isbn, '') || ' ' ||
              COALESCE(source_url, '')), id, COALESCE(title, ''), COALESCE(source_url, ''), updated_at FROM books)sql",
};

struct WorkspaceFileRow {
  std::string content, file_id, workspace_id, title, relative_path, updated_at;
};

// Reads (and, for Markdown and text files, loads from disk) the rows to write; no write happens here,
// so the rebuild can keep its write lock short.
core::Result<std::vector<WorkspaceFileRow>> collect_workspace_file_rows(const Connection& connection) {
  auto statement = connection.prepare(
      "SELECT id, workspace_id, absolute_path, file_kind, COALESCE(title, file_name), COALESCE(source_url, ''), "
      "COALESCE(front_matter_json, ''), relative_path, updated_at FROM workspace_files "
      "WHERE index_status <> 'deleted'");
  if (!statement) return core::fail(statement.error());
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
    bool have_text = false;
    if (kind == "markdown" || kind == "text") {
      auto text = core::files::read_file(absolute_path);
      if (text && core::text::is_valid_utf8(*text) && !core::text::is_blank(*text)) {
        row.content = std::move(*text);
        have_text = true;
      }
    }
    if (!have_text) row.content = workspace_file_search_content(row.title, source_url, front_matter, row.relative_path);
    if (core::text::is_blank(row.content)) continue;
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
                            std::string vector_text) {
  return statement.bind_all({record.kind, record.entity_id, record.title, record.citation, opt_param(record.source_type),
                             opt_param(record.source_id), opt_param(record.target_id), opt_param(record.block_id),
                             std::move(snippet), record.updated_at, std::move(vector_text)});
}

std::string snippet_of(const RagEmbeddingRecord& record) {
  return unicode::collapse_white_space(record.embedding_text, 220);
}

constexpr std::string_view kUpsertEmbedding =
    "INSERT OR REPLACE INTO rag_embeddings (kind, entity_id, title, citation, source_type, source_id, target_id, "
    "block_id, snippet, updated_at, vector_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

core::Status refresh_locked(const Connection& connection) {
  const auto started = std::chrono::steady_clock::now();

  auto records = read_embedding_records(connection);
  if (!records) return core::fail(records.error());
  auto workspace_rows = collect_workspace_file_rows(connection);
  if (!workspace_rows) return core::fail(workspace_rows.error());
  std::vector<std::string> texts;
  texts.reserve(records->size());
  for (const auto& record : *records) texts.push_back(record.embedding_text);
  // The embeddings are computed while the full-text tables are refilled; the two do not depend on
  // each other. The future joins on every return path.
  auto embedding = std::async(std::launch::async, [&texts] { return embed_texts_tagged(texts); });

  // The extension goes into the connection before the write starts (its table may need creating).
  if (auto table = ensure_sqlite_vec_table(connection); !table) return core::fail(table.error());

  auto scope = core::sqlite::Transaction::begin(connection);
  if (!scope) return core::fail(scope.error());
  for (std::string_view statement : kRefillLibraryFts)
    if (auto s = connection.execute(statement); !s) return core::fail(s.error());
  if (auto s = connection.execute("DELETE FROM rag_workspace_files_fts"); !s) return core::fail(s.error());
  if (auto s = insert_workspace_file_rows(connection, *workspace_rows); !s) return s;
  if (auto s = connection.execute("DELETE FROM rag_embeddings"); !s) return core::fail(s.error());

  const EmbeddingBatch batch = embedding.get();
  const std::size_t dim = batch.vectors.empty() ? kEmbeddingDim : batch.vectors.front().size();
  const std::size_t pairs = std::min(records->size(), batch.vectors.size());
  std::vector<std::pair<std::int64_t, const std::vector<float>*>> stored;
  {
    auto upsert = connection.prepare(kUpsertEmbedding);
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
          snippets[k] = snippet_of((*records)[i + k]);
          vector_texts[k] = vector_json(batch.vectors[i + k]);
        });
      }
      if (auto s = bind_embedding(*upsert, (*records)[i], std::move(snippets[i % kBlock]),
                                  std::move(vector_texts[i % kBlock]));
          !s)
        return s;
      auto stepped = upsert->step();
      if (!stepped) return core::fail(stepped.error());
      if (auto s = upsert->reset(); !s) return s;
      stored.emplace_back(connection.last_insert_rowid(), &batch.vectors[i]);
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
  };
  for (const auto& [key, value] : meta)
    if (auto s = set_rag_index_meta(connection, key, value); !s) return s;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (auto s = set_rag_index_meta(connection, "rebuild_duration_ms", std::to_string(non_negative(elapsed.count())));
      !s)
    return s;
  return scope->commit();
}

}  // namespace

core::Status refresh_local_rag_indexes(const Connection& connection) {
  std::lock_guard lock(rebuild_mutex());
  return refresh_locked(connection);
}

core::Status ensure_rag_index_ready(const Connection& connection) {
  auto breakdown = build_rag_source_breakdown(connection);
  if (!breakdown) return core::fail(breakdown.error());
  auto in_use = ensure_sqlite_vec_table(connection);
  if (!in_use) return core::fail(in_use.error());
  auto vectors = count_index_vectors(connection, *in_use);
  if (!vectors) return core::fail(vectors.error());
  // Only kinds that get embeddings can ever give vectors: article captures and workspace files
  // alone must not rebuild on every call.
  const std::uint64_t embeddable =
      breakdown->viewpoints + breakdown->annotations + breakdown->clips + breakdown->papers + breakdown->books;
  if (embeddable == 0) return {};
  bool usable = *vectors > 0;
  if (usable) {
    // Vectors of another embedder (hashing against a model, or another model) cannot be compared.
    auto stored = get_rag_index_meta(connection, kEmbedderKey);
    if (!stored) return core::fail(stored.error());
    usable = stored->has_value() && **stored == current_embedder_id();
  }
  if (usable) return {};
  return refresh_local_rag_indexes(connection);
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
  if (!*more) return core::fail("Query returned no rows");
  auto value = statement->get_i64(0);
  if (!value) return core::fail(value.error());
  return non_negative(*value);
}

core::Result<DesktopRagSourceBreakdown> build_rag_source_breakdown(const Connection& connection) {
  DesktopRagSourceBreakdown b;
  const std::pair<std::string_view, std::uint64_t*> counts[] = {
      {"SELECT COUNT(*) FROM viewpoints", &b.viewpoints},
      {"SELECT COUNT(*) FROM annotations", &b.annotations},
      {"SELECT COUNT(*) FROM extension_clips", &b.clips},
      {"SELECT COUNT(*) FROM papers", &b.papers},
      {"SELECT COUNT(*) FROM books", &b.books},
  };
  for (const auto& [sql, slot] : counts) {
    auto n = count_table_rows(connection, sql);
    if (!n) return core::fail(n.error());
    *slot = *n;
  }
  auto captures = count_table_rows(connection, "SELECT COUNT(*) FROM local_article_captures");
  if (!captures) return core::fail(captures.error());
  auto files = count_table_rows(connection, "SELECT COUNT(*) FROM workspace_files WHERE index_status <> 'deleted'");
  if (!files) return core::fail(files.error());
  b.articles = *captures + *files;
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

}  // namespace vessa::viewpoint_store::rag
