#include "viewpoint_store/rag/query.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "core/text.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/rag/embedding.hpp"
#include "viewpoint_store/rag/hash_embedding.hpp"
#include "viewpoint_store/rag/index.hpp"
#include "viewpoint_store/rag/tokenizer.hpp"
#include "viewpoint_store/rag/unicode.hpp"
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

// Binds the leading values a statement takes: the workspace source alone takes the filter as ?3.
core::Status bind_leading(Statement& statement, std::initializer_list<core::sqlite::Param> params) {
  std::vector<core::sqlite::Param> values(params);
  values.resize(std::min<std::size_t>(values.size(), static_cast<std::size_t>(sqlite3_bind_parameter_count(statement.raw()))));
  return statement.bind_all(values);
}

core::Status run_full_text(const Connection& connection, std::string_view sql, int columns, double weight,
                           DesktopLocalRagHitRecord (*make)(const std::vector<std::string>&),
                           std::initializer_list<core::sqlite::Param> params, Hits& out) {
  auto statement = connection.prepare(sql);
  if (!statement) return core::fail(statement.error());
  if (auto s = bind_leading(*statement, params); !s) return s;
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

// One full-text source of the query: its table, the hit columns, and (for workspace files) the join
// and the workspace filter, which binds ?3 in the ranked query.
struct FullTextSource {
  std::string table;
  std::string columns;
  std::string join;
  std::string filter;
  int column_count;
  int snippet_tokens;
  double weight;
  DesktopLocalRagHitRecord (*make)(const std::vector<std::string>&);
};

std::vector<FullTextSource> full_text_sources() {
  std::vector<FullTextSource> out;
  for (const auto& source : kSources)
    out.push_back({std::string(source.table), std::string(source.columns), "", "", count_columns(source.columns),
                   source.snippet_tokens, source.weight, source.make});
  out.push_back({"rag_workspace_files_fts",
                 "rag_workspace_files_fts.file_id, rag_workspace_files_fts.workspace_id, rag_workspace_files_fts.title, "
                 "rag_workspace_files_fts.relative_path, rag_workspace_files_fts.updated_at, workspace_files.file_kind",
                 " JOIN workspace_files ON workspace_files.id = rag_workspace_files_fts.file_id",
                 " AND (?3 IS NULL OR rag_workspace_files_fts.workspace_id = ?3)", 6, 20, 996, workspace_hit});
  return out;
}

std::string snippet_sql(const FullTextSource& source) {
  return "snippet(" + source.table + ", 0, '[', ']', '\xE2\x80\xA6', " + std::to_string(source.snippet_tokens) +
         ") AS snippet_text, bm25(" + source.table + ") AS rank";
}

// The ranked trigram query of one source, the same whether or not short terms take part.
std::string ranked_sql(const FullTextSource& source) {
  return "SELECT " + source.columns + ", " + snippet_sql(source) + " FROM " + source.table + source.join + " WHERE " +
         source.table + " MATCH ?1" + source.filter + " ORDER BY rank LIMIT ?2";
}

// SQLite's varint, as the full-text tables store their totals.
bool read_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& out) {
  out = 0;
  for (int i = 0; i < 9; ++i) {
    if (p == end) return false;
    const std::uint8_t byte = *p++;
    if (i == 8) {
      out = (out << 8) | byte;
      return true;
    }
    out = (out << 7) | (byte & 0x7F);
    if (!(byte & 0x80)) return true;
  }
  return true;
}

// Rows and the average length in tokens of the indexed column, from the table's own totals record.
struct TableTotals {
  double rows = 0;
  double average_tokens = 1;
};

core::Result<TableTotals> table_totals(const Connection& connection, const std::string& table) {
  auto statement = connection.prepare("SELECT block FROM " + table + "_data WHERE id = 1");
  if (!statement) return core::fail(statement.error());
  auto more = statement->step();
  if (!more) return core::fail(more.error());
  TableTotals totals;
  if (!*more) return totals;
  auto block = statement->get_blob(0);
  if (!block) return core::fail(block.error());
  const std::uint8_t* p = block->data();
  const std::uint8_t* end = p + block->size();
  std::uint64_t rows = 0, tokens = 0;
  if (read_varint(p, end, rows) && read_varint(p, end, tokens) && rows > 0) {
    totals.rows = static_cast<double>(rows);
    totals.average_tokens = std::max(1.0, static_cast<double>(tokens) / static_cast<double>(rows));
  }
  return totals;
}

std::size_t count_occurrences(const std::string& folded_text, const std::string& folded_term) {
  std::size_t n = 0;
  for (std::size_t at = folded_text.find(folded_term); at != std::string::npos;
       at = folded_text.find(folded_term, at + folded_term.size()))
    ++n;
  return n;
}

std::string like_pattern(const std::string& term) {
  std::string out = "%";
  for (char c : term) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "%";
}

// A snippet for a row only short terms matched: the text around the first match, every match in
// brackets, an ellipsis where the text was cut, as the trigram snippet would show it.
std::string substring_snippet(const std::string& content, const std::vector<std::string>& folded_terms,
                              int tokens) {
  const std::u32string chars = core::text::decode_utf8(content);
  const std::u32string folded = core::text::decode_utf8(core::text::ascii_lower(content));
  std::vector<std::pair<std::size_t, std::size_t>> matches;  // [begin, end) in characters
  for (const auto& term : folded_terms) {
    const std::u32string needle = core::text::decode_utf8(term);
    if (needle.empty()) continue;
    for (std::size_t at = folded.find(needle); at != std::u32string::npos; at = folded.find(needle, at + needle.size()))
      matches.emplace_back(at, at + needle.size());
  }
  std::sort(matches.begin(), matches.end());
  const std::size_t width = static_cast<std::size_t>(std::max(tokens, 1)) + 2;
  const std::size_t first = matches.empty() ? 0 : matches.front().first;
  const std::size_t begin = first > width / 4 ? first - width / 4 : 0;
  const std::size_t end = std::min(chars.size(), begin + width);
  std::string out = begin > 0 ? "\xE2\x80\xA6" : "";
  std::size_t next = 0, open_until = 0;
  bool open = false;
  for (std::size_t i = begin; i < end; ++i) {
    while (next < matches.size() && matches[next].second <= i) ++next;
    if (!open && next < matches.size() && matches[next].first <= i) {
      out.push_back('[');
      open = true;
      open_until = matches[next].second;
    }
    core::text::append_utf8(out, chars[i]);
    if (open && i + 1 >= open_until) {
      // Overlapping matches are closed together.
      std::size_t k = next;
      while (k < matches.size() && matches[k].first <= i + 1 && matches[k].second > open_until) open_until = matches[k++].second;
      if (i + 1 >= open_until) {
        out.push_back(']');
        open = false;
      }
    }
  }
  if (open) out.push_back(']');
  if (end < chars.size()) out += "\xE2\x80\xA6";
  return out;
}

// One source's hits when the query holds terms too short for the trigram index: those terms are
// found as substrings and scored with the same bm25 the trigram terms get (FTS5's k1 = 1.2, b = 0.75,
// lengths in trigrams), their parts added to the trigram terms' rank of the same row.
core::Status run_with_short_terms(const Connection& connection, const FullTextSource& source, const std::string& match,
                                  const FullTextTerms& terms, std::int64_t per_source,
                                  const core::sqlite::Param& filter, Hits& out) {
  std::map<std::int64_t, double> rank;
  std::set<std::int64_t> trigram_rows;
  if (!match.empty()) {
    std::string sql = "SELECT " + source.table + ".rowid, bm25(" + source.table + ") FROM " + source.table +
                      source.join + " WHERE " + source.table + " MATCH ?1" + source.filter;
    auto statement = connection.prepare(sql);
    if (!statement) return core::fail(statement.error());
    if (auto s = bind_leading(*statement, {match, nullptr, filter}); !s) return s;
    while (true) {
      auto more = statement->step();
      if (!more) return core::fail(more.error());
      if (!*more) break;
      auto rowid = statement->get_i64(0);
      auto value = statement->get_f64(1);
      if (!rowid) return core::fail(rowid.error());
      if (!value) return core::fail(value.error());
      rank[*rowid] = *value;
      trigram_rows.insert(*rowid);
    }
  }
  std::vector<std::string> folded_terms;
  for (const auto& term : terms.short_terms) folded_terms.push_back(core::text::ascii_lower(term));
  std::string likes;
  std::vector<core::sqlite::Param> params = {nullptr, nullptr, filter};
  for (const auto& term : terms.short_terms) {
    if (!likes.empty()) likes += " OR ";
    params.push_back(like_pattern(term));
    likes += source.table + ".content LIKE ?" + std::to_string(params.size()) + " ESCAPE '\\'";
  }
  auto statement = connection.prepare("SELECT " + source.table + ".rowid, " + source.table + ".content FROM " +
                                      source.table + source.join + " WHERE (?1 IS NULL) AND (?2 IS NULL) AND (" +
                                      likes + ")" + source.filter);
  if (!statement) return core::fail(statement.error());
  if (auto s = statement->bind_all(params); !s) return s;
  struct Found {
    std::int64_t rowid;
    double tokens;
    std::vector<std::size_t> counts;
  };
  std::vector<Found> found;
  std::vector<std::size_t> documents(folded_terms.size(), 0);
  while (true) {
    auto more = statement->step();
    if (!more) return core::fail(more.error());
    if (!*more) break;
    auto rowid = statement->get_i64(0);
    if (!rowid) return core::fail(rowid.error());
    auto content = statement->get_opt_text(1);
    if (!content) return core::fail(content.error());
    const std::string folded = core::text::ascii_lower(content->value_or(""));
    Found f{*rowid, std::max(1.0, static_cast<double>(core::text::decode_utf8(folded).size()) - 2.0), {}};
    for (std::size_t t = 0; t < folded_terms.size(); ++t) {
      f.counts.push_back(count_occurrences(folded, folded_terms[t]));
      if (f.counts.back() > 0) ++documents[t];
    }
    found.push_back(std::move(f));
  }
  auto totals = table_totals(connection, source.table);
  if (!totals) return core::fail(totals.error());
  const double n_rows = std::max(totals->rows, static_cast<double>(found.size()));
  for (const auto& f : found) {
    double score = 0;
    for (std::size_t t = 0; t < folded_terms.size(); ++t) {
      if (f.counts[t] == 0) continue;
      const double n = static_cast<double>(documents[t]);
      double idf = std::log((n_rows - n + 0.5) / (n + 0.5));
      if (idf <= 0.0) idf = 1e-6;
      const double tf = static_cast<double>(f.counts[t]);
      score += idf * (tf * 2.2) / (tf + 1.2 * (0.25 + 0.75 * f.tokens / totals->average_tokens));
    }
    rank[f.rowid] -= score;  // bm25 ranks are negative, stronger more so
  }
  std::vector<std::pair<double, std::int64_t>> ordered;
  for (const auto& [rowid, value] : rank) ordered.emplace_back(value, rowid);
  std::sort(ordered.begin(), ordered.end());
  if (ordered.size() > static_cast<std::size_t>(std::max<std::int64_t>(per_source, 0)))
    ordered.resize(static_cast<std::size_t>(std::max<std::int64_t>(per_source, 0)));

  auto with_snippet = connection.prepare("SELECT " + source.columns + ", " + snippet_sql(source) + " FROM " +
                                         source.table + source.join + " WHERE " + source.table + " MATCH ?1 AND " +
                                         source.table + ".rowid = ?2");
  if (!with_snippet) return core::fail(with_snippet.error());
  auto plain = connection.prepare("SELECT " + source.columns + ", " + source.table + ".content FROM " + source.table +
                                  source.join + " WHERE " + source.table + ".rowid = ?1");
  if (!plain) return core::fail(plain.error());
  std::vector<std::string> values(source.column_count);
  for (const auto& [value, rowid] : ordered) {
    const bool trigram = trigram_rows.count(rowid) > 0;
    Statement& row = trigram ? *with_snippet : *plain;
    if (auto s = row.reset(); !s) return s;
    if (auto s = trigram ? row.bind_all({match, rowid}) : row.bind_all({rowid}); !s) return s;
    auto more = row.step();
    if (!more) return core::fail(more.error());
    if (!*more) continue;
    for (int i = 0; i < source.column_count; ++i) {
      auto v = row.get_text(i);
      if (!v) return core::fail(v.error());
      values[i] = std::move(*v);
    }
    DesktopLocalRagHitRecord hit = source.make(values);
    if (trigram) {
      auto snippet = row.get_text(source.column_count);
      if (!snippet) return core::fail(snippet.error());
      hit.snippet = std::move(*snippet);
    } else {
      auto content = row.get_opt_text(source.column_count);
      if (!content) return core::fail(content.error());
      hit.snippet = substring_snippet(content->value_or(""), folded_terms, source.snippet_tokens);
    }
    hit.score = full_text_score(source.weight, value);
    out.push_back(std::move(hit));
  }
  return {};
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

FullTextTerms full_text_terms(std::string_view query) {
  std::string text = unicode::to_nfc(query);
  // A NUL would end the text where SQLite reads it.
  std::erase(text, '\0');
  FullTextTerms out;
  for (auto& term : tokenize_rag_query(text)) {
    if (core::text::decode_utf8(term).size() < 3) {
      out.short_terms.push_back(std::move(term));
    } else {
      out.trigram_terms.push_back(std::move(term));
    }
  }
  return out;
}

std::string build_match_query(std::string_view query) {
  // Each term is one quoted string (a quote inside doubled), so no text of the user's ever reaches
  // the full-text query syntax.
  std::string out;
  for (const auto& term : full_text_terms(query).trigram_terms) {
    if (!out.empty()) out += " OR ";
    out.push_back('"');
    for (char c : term) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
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
  const FullTextTerms terms = full_text_terms(query);
  const std::string match = build_match_query(query);
  // Nothing searchable (only punctuation or single characters): no hits rather than an error.
  if (terms.trigram_terms.empty() && terms.short_terms.empty()) return Hits{};
  const auto per_source = static_cast<std::int64_t>(std::max<std::size_t>(limit, 4));
  auto filter = resolve_workspace_scope_filter(*connection, scope, workspace_id);
  if (!filter) return core::fail(filter.error());
  core::sqlite::Param filter_param = nullptr;
  if (*filter) filter_param = **filter;

  Hits hits;
  for (const auto& source : full_text_sources()) {
    auto s = terms.short_terms.empty()
                 ? run_full_text(*connection, ranked_sql(source), source.column_count, source.weight, source.make,
                                 {match, per_source, filter_param}, hits)
                 : run_with_short_terms(*connection, source, match, terms, per_source, filter_param, hits);
    if (!s) return core::fail(s.error());
  }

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
