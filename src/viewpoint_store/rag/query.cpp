#include "viewpoint_store/rag/query.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/text.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/rag/embedding.hpp"
#include "viewpoint_store/rag/hash_embedding.hpp"
#include "viewpoint_store/rag/index.hpp"
#include "viewpoint_store/rag/tokenizer.hpp"
#include "viewpoint_store/rag/vector_table.hpp"

namespace vessa::viewpoint_store::rag {
namespace {
using core::sqlite::Connection;
using core::sqlite::Statement;
using Hits = std::vector<DesktopLocalRagHitRecord>;

const std::string kDot = " \xC2\xB7 ";  // " · "

std::optional<std::string> non_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

struct Source {
  std::string_view table;
  std::string_view columns;
  int snippet_tokens;
  double weight;
  DesktopLocalRagHitRecord (*make)(const std::vector<std::string>& c);
};

DesktopLocalRagHitRecord viewpoint_hit(const std::vector<std::string>& c) {
  // viewpoint_id, source_type, source_id, updated_at
  DesktopLocalRagHitRecord h;
  h.id = c[0];
  h.kind = "VIEWPOINT";
  h.title = "Local Viewpoint";
  const std::string &type = c[1], &source = c[2];
  h.citation = "Viewpoint" + kDot + (type.empty() ? c[0] : source.empty() ? type : type + "/" + source);
  h.source_type = non_empty(type);
  h.source_id = non_empty(source);
  h.updated_at = c[3];
  return h;
}

DesktopLocalRagHitRecord annotation_hit(const std::vector<std::string>& c) {
  // annotation_id, target_type, target_id, block_id, source_type, source_id, updated_at
  DesktopLocalRagHitRecord h;
  h.id = c[0];
  h.kind = "ANNOTATION";
  h.title = c[1] + " Annotation";
  const std::string &type = c[4], &source = c[5];
  h.citation = "Annotation" + kDot +
               (type.empty() ? c[1] + "/" + c[2] + "#" + c[3] : source.empty() ? type : type + "/" + source);
  h.source_type = non_empty(type);
  h.source_id = non_empty(source);
  h.target_id = c[2];
  h.block_id = c[3];
  h.updated_at = c[6];
  return h;
}

DesktopLocalRagHitRecord clip_hit(const std::vector<std::string>& c) {
  // clip_id, extension_id, page_title, updated_at
  DesktopLocalRagHitRecord h;
  h.id = c[0];
  h.kind = "CLIP";
  h.title = c[2].empty() ? "Extension Clip" : c[2];
  h.citation = "Clip" + kDot + c[1];
  h.source_type = "EXTENSION_CLIP";
  h.source_id = c[0];
  h.updated_at = c[3];
  return h;
}

DesktopLocalRagHitRecord publication_hit(const std::vector<std::string>& c, const char* kind, const char* fallback,
                                         const char* prefix, const char* source_type) {
  // id, title, source_url, updated_at
  DesktopLocalRagHitRecord h;
  h.id = c[0];
  h.kind = kind;
  h.title = c[1].empty() ? fallback : c[1];
  h.citation = std::string(prefix) + kDot + (c[2].empty() ? c[0] : c[2]);
  h.source_type = source_type;
  h.source_id = c[0];
  h.target_id = c[0];
  h.updated_at = c[3];
  return h;
}
DesktopLocalRagHitRecord paper_hit(const std::vector<std::string>& c) {
  return publication_hit(c, "PAPER", "Local Paper", "Paper", "LOCAL_PAPER");
}
DesktopLocalRagHitRecord book_hit(const std::vector<std::string>& c) {
  return publication_hit(c, "BOOK", "Local Book", "Book", "LOCAL_BOOK");
}

DesktopLocalRagHitRecord workspace_hit(const std::vector<std::string>& c) {
  // file_id, workspace_id, title, relative_path, updated_at, file_kind
  DesktopLocalRagHitRecord h;
  h.id = c[0];
  h.kind = "WORKSPACE_FILE";
  h.title = c[2].empty() ? c[3] : c[2];
  h.citation = "Workspace" + kDot + c[3];
  h.source_type = "WORKSPACE_FILE";
  h.source_id = c[1];
  h.target_id = c[0];
  h.block_id = c[3];
  h.workspace_id = c[1];
  h.relative_path = c[3];
  h.file_kind = c[5];
  h.updated_at = c[4];
  return h;
}

const Source kSources[] = {
    {"rag_viewpoints_fts", "viewpoint_id, source_type, source_id, updated_at", 18, 1000, viewpoint_hit},
    {"rag_annotations_fts",
     "annotation_id, target_type, target_id, block_id, source_type, source_id, updated_at", 18, 1001, annotation_hit},
    {"rag_clips_fts", "clip_id, extension_id, page_title, updated_at", 18, 999, clip_hit},
    {"rag_papers_fts", "paper_id, title, source_url, updated_at", 20, 998, paper_hit},
    {"rag_books_fts", "book_id, title, source_url, updated_at", 20, 997, book_hit},
};

int count_columns(std::string_view columns) { return static_cast<int>(std::count(columns.begin(), columns.end(), ',')) + 1; }

core::Status run_full_text(const Connection& connection, std::string_view sql, int columns, double weight,
                           DesktopLocalRagHitRecord (*make)(const std::vector<std::string>&),
                           std::initializer_list<core::sqlite::Param> params, Hits& out) {
  auto statement = connection.prepare(sql);
  if (!statement) return core::fail(statement.error());
  if (auto s = statement->bind_all(params); !s) return s;
  std::vector<std::string> values(columns);
  while (true) {
    auto more = statement->step();
    if (!more) return core::fail(more.error());
    if (!*more) return {};
    for (int i = 0; i < columns; ++i) {
      auto v = statement->get_text(i);
      if (!v) return core::fail(v.error());
      values[i] = std::move(*v);
    }
    auto snippet = statement->get_text(columns);
    if (!snippet) return core::fail(snippet.error());
    auto rank = statement->get_f64(columns + 1);
    if (!rank) return core::fail(rank.error());
    DesktopLocalRagHitRecord hit = make(values);
    hit.snippet = std::move(*snippet);
    hit.score = full_text_score(weight, *rank);
    out.push_back(std::move(hit));
  }
}

bool same_item(const DesktopLocalRagHitRecord& a, const DesktopLocalRagHitRecord& b) {
  return a.kind == b.kind && a.id == b.id;
}

// The stored embedder must match the query's, or the two vectors live in different spaces.
core::Result<bool> embedder_matches(const Connection& connection, const std::string& query_embedder) {
  auto stored = get_rag_index_meta(connection, "embedder");
  if (!stored) return core::fail(stored.error());
  return stored->has_value() && **stored == query_embedder;
}

}  // namespace

// N / (|rank| + 1) would rank weaker matches higher. This keeps the bound N and grows with the
// strength of the match (bm25 is more negative for a stronger match); the floor of N/2 keeps a match
// worth something in a small library, where bm25 values are close to zero.
double full_text_score(double weight, double rank) {
  double magnitude = std::fabs(rank);
  if (std::isnan(magnitude)) return weight / 2.0;
  return weight * (0.5 + 0.5 * magnitude / (magnitude + 1.0));
}

std::string build_match_query(std::string_view query) {
  auto terms = tokenize_rag_query(query);
  std::string out;
  if (!terms.empty()) {
    for (std::size_t i = 0; i < terms.size(); ++i) {
      if (i) out += " OR ";
      out += "\"" + terms[i] + "\"";
    }
    return out;
  }
  for (char c : core::text::trim(query))
    if (c != '"') out.push_back(c);
  return out;
}

core::Result<std::optional<std::string>> resolve_workspace_scope_filter(const Connection& connection,
                                                                       const std::optional<std::string>& scope,
                                                                       const std::optional<std::string>& workspace_id) {
  if (workspace_id) {
    std::string trimmed(core::text::trim(*workspace_id));
    if (!trimmed.empty()) return std::optional<std::string>{trimmed};
  }
  if (scope && core::text::trim(*scope) == "current-workspace") {
    auto statement = connection.prepare("SELECT id FROM workspaces WHERE is_active = 1 ORDER BY updated_at DESC LIMIT 1");
    if (!statement) return core::fail(statement.error());
    auto more = statement->step();
    if (!more) return core::fail(more.error());
    if (!*more) return std::optional<std::string>{};
    auto id = statement->get_text(0);
    if (!id) return core::fail(id.error());
    return std::optional<std::string>{*id};
  }
  return std::optional<std::string>{};
}

core::Result<std::vector<float>> parse_vector_json(std::string_view text) {
  static const std::string kError = "invalid vector_json: expected a JSON array of numbers";
  std::vector<float> out;
  out.reserve(kEmbeddingDim);
  const char* p = text.data();
  const char* end = p + text.size();
  auto skip = [&] {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  };
  skip();
  if (p == end || *p != '[') return core::fail(kError);
  ++p;
  skip();
  if (p < end && *p == ']') {
    ++p;
  } else {
    while (true) {
      skip();
      // JSON numbers only: from_chars would also take "inf", "nan" and hex forms.
      if (p == end || !(*p == '-' || (*p >= '0' && *p <= '9'))) return core::fail(kError);
      float value = 0;
      auto [next, ec] = std::from_chars(p, end, value, std::chars_format::general);
      if (ec == std::errc::result_out_of_range) return core::fail(kError);
      if (ec != std::errc()) return core::fail(kError);
      out.push_back(value);
      p = next;
      skip();
      if (p < end && *p == ',') {
        ++p;
        continue;
      }
      if (p < end && *p == ']') {
        ++p;
        break;
      }
      return core::fail(kError);
    }
  }
  skip();
  if (p != end) return core::fail(kError);
  return out;
}

void sort_hits(Hits& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const DesktopLocalRagHitRecord& a, const DesktopLocalRagHitRecord& b) {
    if (!std::isnan(a.score) && !std::isnan(b.score) && a.score != b.score) return a.score > b.score;
    return a.updated_at > b.updated_at;
  });
}

core::Result<Hits> collect_semantic_hits_for_vector(const Connection& connection, const std::vector<float>& query,
                                                    std::size_t limit) {
  Hits hits;
  if (is_zero_vector(query)) return hits;
  auto statement = connection.prepare(
      "SELECT kind, entity_id, title, citation, source_type, source_id, target_id, block_id, snippet, updated_at, "
      "vector_json FROM rag_embeddings");
  if (!statement) return core::fail(statement.error());
  while (true) {
    auto more = statement->step();
    if (!more) return core::fail(more.error());
    if (!*more) break;
    auto json = statement->get_text(10);
    if (!json) return core::fail(json.error());
    auto stored = parse_vector_json(*json);
    if (!stored) return core::fail(stored.error());
    if (stored->size() != query.size()) continue;
    double similarity = 0;
    for (std::size_t i = 0; i < query.size(); ++i)
      similarity += static_cast<double>(query[i]) * static_cast<double>((*stored)[i]);
    if (!(similarity >= 0.18)) continue;
    auto read = embedding_row_to_hit(*statement);
    if (!read) return core::fail(read.error());
    DesktopLocalRagHitRecord hit = std::move(*read);
    hit.score = 500.0 * similarity + 500.0;
    hits.push_back(std::move(hit));
  }
  sort_hits(hits);
  hits.resize(std::min(hits.size(), std::max<std::size_t>(limit, 4)));
  return hits;
}

core::Result<Hits> collect_semantic_hits(const Connection& connection, std::string_view query, std::size_t limit) {
  EmbeddingBatch batch = embed_texts_tagged({std::string(query)});
  auto matches = embedder_matches(connection, batch.embedder);
  if (!matches) return core::fail(matches.error());
  if (!*matches || batch.vectors.empty()) return Hits{};
  return collect_semantic_hits_for_vector(connection, batch.vectors.front(), limit);
}

core::Result<Hits> query_local_knowledge_at_with_scope(const std::filesystem::path& db_path, std::string_view query,
                                                       std::size_t limit, const std::optional<std::string>& scope,
                                                       const std::optional<std::string>& workspace_id) {
  auto connection = local_connection(db_path.string());
  if (!connection) return core::fail(connection.error());
  if (auto ready = ensure_rag_index_ready(*connection); !ready) return core::fail(ready.error());
  const std::string match = build_match_query(query);
  if (core::text::is_blank(match)) return Hits{};
  const auto per_source = static_cast<std::int64_t>(std::max<std::size_t>(limit, 4));
  auto filter = resolve_workspace_scope_filter(*connection, scope, workspace_id);
  if (!filter) return core::fail(filter.error());

  Hits hits;
  for (const auto& source : kSources) {
    std::string sql = "SELECT " + std::string(source.columns) + ", snippet(" + std::string(source.table) +
                      ", 0, '[', ']', '\xE2\x80\xA6', " + std::to_string(source.snippet_tokens) +
                      ") AS snippet_text, bm25(" + std::string(source.table) + ") AS rank FROM " +
                      std::string(source.table) + " WHERE " + std::string(source.table) +
                      " MATCH ?1 ORDER BY rank LIMIT ?2";
    if (auto s = run_full_text(*connection, sql, count_columns(source.columns), source.weight, source.make,
                               {match, per_source}, hits);
        !s)
      return core::fail(s.error());
  }
  core::sqlite::Param filter_param = nullptr;
  if (*filter) filter_param = **filter;
  if (auto s = run_full_text(
          *connection,
          "SELECT rag_workspace_files_fts.file_id, rag_workspace_files_fts.workspace_id, rag_workspace_files_fts.title, "
          "rag_workspace_files_fts.relative_path, rag_workspace_files_fts.updated_at, workspace_files.file_kind, "
          "snippet(rag_workspace_files_fts, 0, '[', ']', '\xE2\x80\xA6', 20) AS snippet_text, "
          "bm25(rag_workspace_files_fts) AS rank FROM rag_workspace_files_fts "
          "JOIN workspace_files ON workspace_files.id = rag_workspace_files_fts.file_id "
          "WHERE rag_workspace_files_fts MATCH ?1 AND (?3 IS NULL OR rag_workspace_files_fts.workspace_id = ?3) "
          "ORDER BY rank LIMIT ?2",
          6, 996, workspace_hit, {match, per_source, filter_param}, hits);
      !s)
    return core::fail(s.error());

  // Semantic hits: the vector table when it answers, else every stored vector.
  EmbeddingBatch batch = embed_texts_tagged({std::string(query)});
  std::vector<float> query_vector =
      batch.vectors.empty() ? std::vector<float>(kEmbeddingDim, 0.0f) : batch.vectors.front();
  auto matches = embedder_matches(*connection, batch.embedder);
  if (!matches) return core::fail(matches.error());
  Hits semantic;
  if (*matches) {
    auto from_table = collect_sqlite_vec_hits_for_vector(*connection, query_vector, limit);
    if (from_table && from_table->has_value()) {
      semantic = std::move(**from_table);
    } else {
      auto fallback = collect_semantic_hits_for_vector(*connection, query_vector, limit);
      if (!fallback) return core::fail(fallback.error());
      semantic = std::move(*fallback);
    }
  }

  for (auto& hit : semantic) {
    auto found = std::find_if(hits.begin(), hits.end(), [&](const auto& h) { return same_item(h, hit); });
    if (found == hits.end()) {
      hits.push_back(std::move(hit));
      continue;
    }
    found->score += hit.score;
    if (core::text::is_blank(found->snippet)) found->snippet = hit.snippet;
  }
  sort_hits(hits);
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

}  // namespace vessa::viewpoint_store::rag
