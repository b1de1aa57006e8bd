#include "viewpoint_store/rag/query.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <iterator>
#include <limits>
#include <memory>
#include <set>
#include <system_error>
#include <thread>

#include "core/text.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/rag/embedding.hpp"
#include "viewpoint_store/rag/full_text_rank.hpp"
#include "viewpoint_store/rag/hash_embedding.hpp"
#include "viewpoint_store/rag/index.hpp"
#include "viewpoint_store/rag/reader_pool.hpp"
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

// The snippet, the rank and, for a row too long for the snippet function's whole-row search, the
// window of its text a snippet is cut from instead (NULL otherwise, as the snippet is for long rows).
// Without `ranked` the rank is NULL: bm25 matches every phrase over the whole table again.
std::string snippet_sql(const FullTextSource& source, bool ranked = true) {
  const std::string& t = source.table;
  return "CASE WHEN vessa_large_row(" + t + ") THEN NULL ELSE snippet(" + t + ", 0, '[', ']', '\xE2\x80\xA6', " +
         std::to_string(source.snippet_tokens) + ") END AS snippet_text, " + (ranked ? "bm25(" + t + ")" : "NULL") +
         " AS rank, CASE WHEN vessa_large_row(" + t + ") THEN vessa_snippet_window(" + t + ") END AS snippet_window";
}

const std::string kEllipsis = "\xE2\x80\xA6";
// Stands in for the snippet function's ellipsis over a window, so that its own marks are told from
// an ellipsis the text holds: U+10FFFD, a private-use character.
const std::string kWindowMark = "\xF4\x8F\xBF\xBD";

// The window table: one row at a time, emptied again after each snippet.
constexpr const char* kWindowTable = "rag_snippet_window";

core::Status prepare_window_table(const Connection& connection) {
  auto made = connection.execute("CREATE VIRTUAL TABLE IF NOT EXISTS temp." + std::string(kWindowTable) +
                                 " USING fts5(content, tokenize='trigram')");
  if (!made) return core::fail(made.error());
  return {};
}

// The snippet as the snippet function cuts it from the window, with an ellipsis wherever the snippet
// reaches a place the window cut the row's text. A window the match no longer finds (it cannot, as
// the window holds the row's first match whole) gives its start, cut to the snippet's size.
core::Result<std::string> window_snippet(const Connection& connection, int tokens, const std::string& match,
                                         const SnippetWindow& window) {
  const std::string table = kWindowTable;
  if (auto s = connection.execute("DELETE FROM temp." + table); !s) return core::fail(s.error());
  if (auto s = connection.execute("INSERT INTO temp." + table + " (rowid, content) VALUES (1, ?1)", {window.text}); !s)
    return core::fail(s.error());
  std::string cut;
  bool marked_before = false, marked_after = false;
  {
    auto select = connection.prepare("SELECT snippet(" + table + ", 0, '[', ']', '" + kWindowMark + "', " +
                                     std::to_string(tokens) + ") FROM temp." + table + " WHERE " + table + " MATCH ?1");
    if (!select) return core::fail(select.error());
    if (auto s = select->bind(1, match); !s) return core::fail(s.error());
    auto more = select->step();
    if (!more) return core::fail(more.error());
    if (*more) {
      auto text = select->get_text(0);
      if (!text) return core::fail(text.error());
      cut = std::move(*text);
      marked_before = cut.starts_with(kWindowMark);
      if (marked_before) cut.erase(0, kWindowMark.size());
      marked_after = cut.ends_with(kWindowMark);
      if (marked_after) cut.erase(cut.size() - kWindowMark.size());
    } else {
      const std::u32string chars = core::text::decode_utf8(window.text);
      const std::size_t width = static_cast<std::size_t>(std::max(tokens, 1)) + 2;
      for (std::size_t i = 0; i < chars.size() && i < width; ++i) core::text::append_utf8(cut, chars[i]);
      marked_after = chars.size() > width;
    }
  }
  if (auto s = connection.execute("DELETE FROM temp." + table); !s) return core::fail(s.error());
  return (marked_before || window.cut_before ? kEllipsis : "") + cut +
         (marked_after || window.cut_after ? kEllipsis : "");
}

// The window a statement's column holds (snippet_sql's third value, vessa_snippet_window's blob).
SnippetWindow window_column(const Statement& row, int column) {
  return read_snippet_window(sqlite3_column_blob(row.raw(), column), sqlite3_column_bytes(row.raw(), column));
}

// The snippet of a row read with snippet_sql: the snippet function's own, or one cut from the window.
core::Result<std::string> row_snippet(const Connection& connection, const Statement& row, int at, int tokens,
                                      const std::string& match) {
  if (sqlite3_column_type(row.raw(), at + 2) == SQLITE_NULL) return row.get_text(at);
  return window_snippet(connection, tokens, match, window_column(row, at + 2));
}

// The ranked trigram query of one source, the same whether or not short terms take part.
std::string ranked_sql(const FullTextSource& source) {
  return "SELECT " + source.columns + ", " + snippet_sql(source) + " FROM " + source.table + source.join + " WHERE " +
         source.table + " MATCH ?1" + source.filter + " ORDER BY rank LIMIT ?2";
}

// The ranked rows of one statement (ranked_sql), each with its snippet. Windows are cut into
// snippets once the statement is done, so the window table is never written while it runs.
core::Status run_full_text(const Connection& connection, const FullTextSource& source, const std::string& match,
                           std::initializer_list<core::sqlite::Param> params, Hits& out) {
  std::vector<std::pair<std::size_t, SnippetWindow>> windows;  // hit, window
  {
    auto statement = connection.prepare(ranked_sql(source));
    if (!statement) return core::fail(statement.error());
    if (auto s = bind_leading(*statement, params); !s) return s;
    const int columns = source.column_count;
    std::vector<std::string> values(columns);
    while (true) {
      auto more = statement->step();
      if (!more) return core::fail(more.error());
      if (!*more) break;
      for (int i = 0; i < columns; ++i) {
        auto v = statement->get_text(i);
        if (!v) return core::fail(v.error());
        values[i] = std::move(*v);
      }
      auto rank = statement->get_f64(columns + 1);
      if (!rank) return core::fail(rank.error());
      DesktopLocalRagHitRecord hit = source.make(values);
      if (sqlite3_column_type(statement->raw(), columns + 2) == SQLITE_NULL) {
        auto snippet = statement->get_text(columns);
        if (!snippet) return core::fail(snippet.error());
        hit.snippet = std::move(*snippet);
      } else {
        windows.emplace_back(out.size(), window_column(*statement, columns + 2));
      }
      hit.score = full_text_score(source.weight, *rank);
      out.push_back(std::move(hit));
    }
  }
  for (const auto& [at, window] : windows) {
    auto snippet = window_snippet(connection, source.snippet_tokens, match, window);
    if (!snippet) return core::fail(snippet.error());
    out[at].snippet = std::move(*snippet);
  }
  return {};
}

// Rows and the average length in tokens of the indexed column, as the substring scoring takes them.
struct TableTotals {
  double rows = 0;
  double average_tokens = 1;
};

TableTotals short_term_totals(const FullTextSnapshot& snapshot) {
  TableTotals totals;
  if (snapshot.rows > 0) {
    totals.rows = static_cast<double>(snapshot.rows);
    totals.average_tokens = std::max(1.0, static_cast<double>(snapshot.tokens) / static_cast<double>(snapshot.rows));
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
std::string cut_substring_snippet(std::string_view content, const std::vector<std::string>& folded_terms, int tokens,
                                  bool cut_before, bool cut_after) {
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
  std::string out = begin > 0 || cut_before ? "\xE2\x80\xA6" : "";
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
  if (end < chars.size() || cut_after) out += "\xE2\x80\xA6";
  return out;
}

// The same for a text of any length: a long one is cut to the stretch around its first match before
// it is read character by character. The snippet looks no further than a few characters around that
// match, so the cut gives what the whole text would.
std::string substring_snippet(const std::string& content, const std::vector<std::string>& folded_terms,
                              int tokens) {
  if (content.size() <= static_cast<std::size_t>(kWholeSnippetBytes))
    return cut_substring_snippet(content, folded_terms, tokens, false, false);
  const std::string folded = core::text::ascii_lower(content);
  std::size_t first = std::string::npos;
  for (const auto& term : folded_terms)
    if (!term.empty()) first = std::min(first, folded.find(term));
  if (first == std::string::npos) first = 0;
  // Whole characters only: the cut moves onto a byte that is not a UTF-8 continuation byte.
  auto lead = [&](std::size_t at) {
    while (at > 0 && at < content.size() && (static_cast<unsigned char>(content[at]) & 0xC0) == 0x80) --at;
    return std::min(at, content.size());
  };
  const std::size_t margin = 4 * static_cast<std::size_t>(std::max(tokens, 1)) * 4 + 64;  // bytes, 4 a character
  const std::size_t begin = lead(first > margin ? first - margin : 0);
  const std::size_t end = lead(std::min(content.size(), first + 4 * margin));
  return cut_substring_snippet(std::string_view(content).substr(begin, end - begin), folded_terms, tokens, begin > 0,
                               end < content.size());
}

// A row that short terms matched: its length in trigrams and how often each term occurs.
struct Found {
  std::int64_t rowid;
  double tokens;
  std::vector<std::size_t> counts;
};

// ASCII letters folded to lower case, eight bytes at a time: a byte of 'A'..'Z' gains 0x20, every
// other byte stays, as a byte at a time with c + (c - 'A' < 26 ? 32 : 0).
std::uint64_t fold_word(std::uint64_t x) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t low = x & ~kHigh;
  const std::uint64_t at_least_a = low + 0x3F3F3F3F3F3F3F3FULL;  // bit 7 where the byte is 'A' or above
  const std::uint64_t past_z = low + 0x2525252525252525ULL;      // bit 7 where it is above 'Z'
  return x | (((at_least_a ^ past_z) & ~x & kHigh) >> 2);
}

char fold_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return static_cast<char>(u + (static_cast<unsigned char>(u - 'A') < 26 ? 32 : 0));
}

std::uint64_t load_word(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

void fold_into(std::string& out, const char* text, std::size_t length) {
  out.resize(length);
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    const std::uint64_t word = fold_word(load_word(text + i));
    std::memcpy(out.data() + i, &word, sizeof word);
  }
  for (; i < length; ++i) out[i] = fold_byte(text[i]);
}

// Whether the text, its ASCII letters folded, holds the folded term; without a copy of the text. A
// candidate place is found eight places at a time by the term's first two bytes, then compared.
bool holds_folded(const char* text, std::size_t length, const std::string& term) {
  const std::size_t m = term.size();
  if (m == 0) return true;
  if (m > length) return false;
  auto at = [&](std::size_t i) {
    for (std::size_t k = 0; k < m; ++k)
      if (fold_byte(text[i + k]) != term[k]) return false;
    return true;
  };
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t first = kOnes * static_cast<unsigned char>(term[0]);
  const std::uint64_t second = kOnes * static_cast<unsigned char>(m > 1 ? term[1] : 0);
  std::size_t i = 0;
  for (; i + 9 <= length; i += 8) {
    std::uint64_t differ = fold_word(load_word(text + i)) ^ first;
    if (m > 1) differ |= fold_word(load_word(text + i + 1)) ^ second;
    // Some byte is zero (the two bytes there match) when this is not zero.
    if (((differ - kOnes) & ~differ & kHigh) == 0) continue;
    for (std::size_t j = i; j < i + 8; ++j)
      if (j + m <= length && at(j)) return true;
  }
  for (; i + m <= length; ++i)
    if (at(i)) return true;
  return false;
}

core::Status scan_short_range(const Connection& connection, const std::string& sql,
                              const std::vector<core::sqlite::Param>& params,
                              const std::vector<std::string>& folded_terms, std::vector<Found>& out) {
  auto statement = connection.prepare(sql);
  if (!statement) return core::fail(statement.error());
  if (auto s = statement->bind_all(params); !s) return s;
  std::string folded;
  while (true) {
    auto more = statement->step();
    if (!more) return core::fail(more.error());
    if (!*more) return {};
    sqlite3_stmt* row = statement->raw();
    const auto type = sqlite3_column_type(row, 1);
    if (type != SQLITE_TEXT && type != SQLITE_NULL) {
      auto content = statement->get_opt_text(1);  // gives the program's error text for the type
      if (!content) return core::fail(content.error());
    }
    // The text is read in place (most rows hold no term) and folded into one buffer only when it
    // holds a term.
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(row, 1));
    std::size_t length = text ? static_cast<std::size_t>(sqlite3_column_bytes(row, 1)) : 0;
    // A row counts where a term occurs in the text as SQLite's LIKE reads it: up to a NUL, ASCII
    // letters in either case.
    const void* nul = length ? std::memchr(text, 0, length) : nullptr;
    const std::size_t searchable = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - text) : length;
    bool matched = false;
    for (const auto& term : folded_terms) matched = matched || holds_folded(text, searchable, term);
    if (!matched) continue;
    fold_into(folded, text, length);
    Found f{sqlite3_column_int64(row, 0), std::max(1.0, static_cast<double>(core::text::char_count(folded)) - 2.0), {}};
    for (const auto& term : folded_terms) f.counts.push_back(count_occurrences(folded, term));
    out.push_back(std::move(f));
  }
}

// The substring scan of a query's short terms over one source: its statement and its values. The
// workspace files' rows, filtered through a join, are chosen by LIKE, the leading three values in
// the places the ranked query gives them; a library source's rows are all read and searched here,
// which is the same choice and cheaper than LIKE's matching.
struct ShortTermScan {
  std::vector<std::string> folded_terms;
  std::string sql;
  std::vector<core::sqlite::Param> params;
  std::string rowid;  // the statement's name for the row id
};

ShortTermScan short_term_scan(const FullTextSource& source, const FullTextTerms& terms,
                              const core::sqlite::Param& filter) {
  ShortTermScan scan;
  for (const auto& term : terms.short_terms) scan.folded_terms.push_back(core::text::ascii_lower(term));
  if (source.join.empty()) {
    // The table's stored texts themselves, read without the full-text table's cursor.
    scan.sql = "SELECT id, c0 FROM " + source.table + "_content WHERE 1";
    scan.rowid = "id";
    return scan;
  }
  const std::string select = "SELECT " + source.table + ".rowid, " + source.table + ".content FROM " + source.table;
  scan.rowid = source.table + ".rowid";
  std::string likes;
  scan.params.emplace_back(nullptr);
  scan.params.emplace_back(nullptr);
  scan.params.push_back(filter);
  for (const auto& term : terms.short_terms) {
    if (!likes.empty()) likes += " OR ";
    scan.params.emplace_back(std::in_place_type<std::string>, like_pattern(term));
    likes += source.table + ".content LIKE ?" + std::to_string(scan.params.size()) + " ESCAPE '\\'";
  }
  scan.sql = select + source.join + " WHERE (?1 IS NULL) AND (?2 IS NULL) AND (" + likes + ")" + source.filter;
  return scan;
}

// Short terms are found as substrings and scored with the same bm25 the trigram terms get (FTS5's
// k1 = 1.2, b = 0.75, lengths in trigrams), their parts added to the trigram terms' rank of the row.
void add_short_term_scores(const std::vector<Found>& found, std::size_t terms, const TableTotals& totals,
                           std::map<std::int64_t, double>& rank) {
  std::vector<std::size_t> documents(terms, 0);
  for (const auto& f : found)
    for (std::size_t t = 0; t < terms; ++t)
      if (f.counts[t] > 0) ++documents[t];
  const double n_rows = std::max(totals.rows, static_cast<double>(found.size()));
  for (const auto& f : found) {
    double score = 0;
    for (std::size_t t = 0; t < terms; ++t) {
      if (f.counts[t] == 0) continue;
      const double n = static_cast<double>(documents[t]);
      double idf = std::log((n_rows - n + 0.5) / (n + 0.5));
      if (idf <= 0.0) idf = 1e-6;
      const double tf = static_cast<double>(f.counts[t]);
      score += idf * (tf * 2.2) / (tf + 1.2 * (0.25 + 0.75 * f.tokens / totals.average_tokens));
    }
    rank[f.rowid] -= score;  // bm25 ranks are negative, stronger more so
  }
}

// Snippets of a few rows cut from a scratch table that holds those rows alone: a snippet depends on
// the row's text and the query's phrases only, and matching in the scratch table does not seek
// through the whole index for each row. Inside the caller's transaction, whose end drops the rows.
constexpr const char* kScratchTable = "rag_snippet_rows";

core::Status prepare_scratch_table(const Connection& connection) {
  // Made before any transaction of the query's, which would take it back at its end.
  auto made = connection.execute("CREATE VIRTUAL TABLE IF NOT EXISTS temp." + std::string(kScratchTable) +
                                 " USING fts5(content, tokenize='trigram')");
  if (!made) return core::fail(made.error());
  return {};
}

core::Result<std::map<std::int64_t, std::string>> scratch_snippets(const Connection& connection,
                                                                   const FullTextSource& source,
                                                                   const std::string& match,
                                                                   const std::vector<std::int64_t>& rowids) {
  const std::string scratch = kScratchTable;
  // Empty already unless an earlier query's rows outlived its transaction.
  if (auto s = connection.execute("DELETE FROM temp." + scratch); !s) return core::fail(s.error());
  // Rows too long for the snippet function's whole-row search are not copied; their snippets are
  // cut from a window of their text, which a match of the row itself in the table gives.
  auto insert = connection.prepare("INSERT INTO temp." + scratch + " (rowid, content) SELECT rowid, content FROM " +
                                   source.table + " WHERE rowid = ?1 AND length(CAST(content AS BLOB)) <= " +
                                   std::to_string(kWholeSnippetBytes));
  if (!insert) return core::fail(insert.error());
  std::vector<std::int64_t> long_rows;
  for (std::int64_t rowid : rowids) {
    if (auto s = insert->reset(); !s) return core::fail(s.error());
    if (auto s = insert->bind(1, rowid); !s) return core::fail(s.error());
    if (auto stepped = insert->step(); !stepped) return core::fail(stepped.error());
    if (sqlite3_changes(connection.raw()) == 0) long_rows.push_back(rowid);
  }
  std::map<std::int64_t, std::string> out;
  if (!long_rows.empty()) {
    std::vector<std::pair<std::int64_t, SnippetWindow>> windows;
    {
      auto window = connection.prepare("SELECT vessa_snippet_window(" + source.table + ") FROM " + source.table +
                                       " WHERE " + source.table + " MATCH ?1 AND rowid = ?2");
      if (!window) return core::fail(window.error());
      for (std::int64_t rowid : long_rows) {
        if (auto s = window->reset(); !s) return core::fail(s.error());
        if (auto s = window->bind_all({match, rowid}); !s) return core::fail(s.error());
        auto more = window->step();
        if (!more) return core::fail(more.error());
        if (!*more) continue;  // gone, or no longer matched
        windows.emplace_back(rowid, window_column(*window, 0));
      }
    }
    for (const auto& [rowid, window] : windows) {
      auto snippet = window_snippet(connection, source.snippet_tokens, match, window);
      if (!snippet) return core::fail(snippet.error());
      out[rowid] = std::move(*snippet);
    }
  }
  auto select = connection.prepare("SELECT rowid, snippet(" + scratch + ", 0, '[', ']', '\xE2\x80\xA6', " +
                                   std::to_string(source.snippet_tokens) + ") FROM temp." + scratch + " WHERE " +
                                   scratch + " MATCH ?1");
  if (!select) return core::fail(select.error());
  if (auto s = select->bind(1, match); !s) return core::fail(s.error());
  while (true) {
    auto more = select->step();
    if (!more) return core::fail(more.error());
    if (!*more) return out;
    auto rowid = select->get_i64(0);
    if (!rowid) return core::fail(rowid.error());
    auto snippet = select->get_text(1);
    if (!snippet) return core::fail(snippet.error());
    out[*rowid] = std::move(*snippet);
  }
}

// The strongest `per_source` of the ranked rows (rank, then rowid, as FTS5's ordering by rank keeps
// equal ranks in rowid order), each read with its snippet: the trigram one for rows the trigram
// terms matched (all rows without `trigram_rows`), one of the substrings otherwise. The trigram
// snippets come from the scratch table when `scratch` is set (a large table), else from a match
// of the row in the table itself.
core::Status emit_ranked(const Connection& connection, const FullTextSource& source, const std::string& match,
                         const std::vector<std::string>& folded_terms,
                         std::vector<std::pair<double, std::int64_t>> ordered,
                         const std::set<std::int64_t>* trigram_rows, std::int64_t per_source, bool scratch,
                         Hits& out) {
  const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(per_source, 0));
  if (ordered.size() > keep) {
    std::partial_sort(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(keep), ordered.end());
    ordered.resize(keep);
  } else {
    std::sort(ordered.begin(), ordered.end());
  }
  if (ordered.empty()) return {};
  auto is_trigram = [&](std::int64_t rowid) { return !trigram_rows || trigram_rows->count(rowid) > 0; };
  // One snapshot for the snippets and the rows.
  auto read = core::sqlite::Transaction::begin(connection, core::sqlite::Transaction::Mode::Deferred);
  if (!read) return core::fail(read.error());
  std::map<std::int64_t, std::string> snippets;
  if (scratch && !match.empty()) {
    std::vector<std::int64_t> rowids;
    for (const auto& [value, rowid] : ordered)
      if (is_trigram(rowid)) rowids.push_back(rowid);
    auto cut = scratch_snippets(connection, source, match, rowids);
    if (!cut) return core::fail(cut.error());
    snippets = std::move(*cut);
  }
  std::optional<Statement> with_snippet, plain;
  std::vector<std::string> values(source.column_count);
  for (const auto& [value, rowid] : ordered) {
    const bool trigram = is_trigram(rowid);
    const bool matched_here = trigram && !scratch;
    std::optional<Statement>& row = matched_here ? with_snippet : plain;
    if (!row) {
      auto prepared = matched_here ? connection.prepare("SELECT " + source.columns + ", " + snippet_sql(source, false) +
                                                        " FROM " + source.table + source.join + " WHERE " +
                                                        source.table + " MATCH ?1 AND " + source.table + ".rowid = ?2")
                                   : connection.prepare("SELECT " + source.columns + ", " + source.table +
                                                        ".content FROM " + source.table + source.join + " WHERE " +
                                                        source.table + ".rowid = ?1");
      if (!prepared) return core::fail(prepared.error());
      row = std::move(*prepared);
    }
    if (auto s = row->reset(); !s) return s;
    if (auto s = matched_here ? row->bind_all({match, rowid}) : row->bind_all({rowid}); !s) return s;
    auto more = row->step();
    if (!more) return core::fail(more.error());
    if (!*more) continue;  // gone since it was ranked
    for (int i = 0; i < source.column_count; ++i) {
      auto v = row->get_text(i);
      if (!v) return core::fail(v.error());
      values[i] = std::move(*v);
    }
    DesktopLocalRagHitRecord hit = source.make(values);
    if (matched_here) {
      auto snippet = row_snippet(connection, *row, source.column_count, source.snippet_tokens, match);
      if (!snippet) return core::fail(snippet.error());
      hit.snippet = std::move(*snippet);
    } else if (trigram) {
      auto found = snippets.find(rowid);
      if (found == snippets.end()) continue;  // no longer matched
      hit.snippet = std::move(found->second);
    } else {
      auto content = row->get_opt_text(source.column_count);
      if (!content) return core::fail(content.error());
      hit.snippet = substring_snippet(content->value_or(""), folded_terms, source.snippet_tokens);
    }
    hit.score = full_text_score(source.weight, value);
    out.push_back(std::move(hit));
  }
  return {};
}

// Whether some workspace file's text is stored in pieces: only then are the pieces read, and the
// small files' matches counted for the pieces' rank.
bool workspace_text_in_pieces(const Connection& connection) {
  auto any = connection.query_row("SELECT EXISTS (SELECT 1 FROM workspace_file_search_pieces)", {},
                                  [](const Statement& row) { return row.get_i64(0); });
  return any && *any != 0;
}

// The workspace files' hits when the query holds short terms: their rows are filtered through a
// join, so the trigram rank is FTS5's own over the filtered matches. `small_found`, when given,
// receives the rows the short terms matched.
core::Status run_workspace_with_short_terms(const Connection& connection, const FullTextSource& source,
                                            const std::string& match, const FullTextTerms& terms,
                                            std::int64_t per_source, const core::sqlite::Param& filter,
                                            std::vector<Found>* small_found, Hits& out) {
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
  const ShortTermScan scan = short_term_scan(source, terms, filter);
  std::vector<Found> found;
  if (auto s = scan_short_range(connection, scan.sql, scan.params, scan.folded_terms, found); !s) return s;
  auto snapshot = read_full_text_snapshot(connection, source.table);
  if (!snapshot) return core::fail(snapshot.error());
  add_short_term_scores(found, scan.folded_terms.size(), short_term_totals(*snapshot), rank);
  if (small_found) *small_found = std::move(found);
  std::vector<std::pair<double, std::int64_t>> ordered;
  for (const auto& [rowid, value] : rank) ordered.emplace_back(value, rowid);
  return emit_ranked(connection, source, match, scan.folded_terms, std::move(ordered), &trigram_rows, per_source,
                     false, out);
}

constexpr const char* kPiecesTable = "rag_workspace_pieces_fts";

// How many matching pieces of one file a query ranks: the first in rowid order. Matching and ranking
// a piece costs about a millisecond for a word on every line of it, so a few of them bound a query's
// work whatever a note's size; the file is listed once in any case, with the best of them.
constexpr std::size_t kPiecesRankedPerFile = 4;

// What a piece is ranked against: the small files' table, with the piece as one more row of it, so
// that a pieced file scores as one small file of that piece's text would.
struct SmallFilesTotals {
  FullTextSnapshot snapshot;
  PhraseCounts trigram;      // the small files' matches of the trigram terms
  std::vector<Found> found;  // the small files the short terms matched
  std::size_t short_terms = 0;
};

// One piece of a file the query matched: its trigram counts (none when only short terms matched it),
// its short terms' counts (none without short terms) and its length in tokens.
struct MatchedPiece {
  std::int64_t rowid = 0;
  std::vector<int> counts;
  std::optional<Found> found;
  int tokens = 0;
};

// A matched piece's rank as one more row of the small files' table: FTS5's bm25 of the trigram terms
// with its counts added to theirs, and the short terms' part as the small files' rows get theirs.
double piece_rank(const SmallFilesTotals& small, const MatchedPiece& piece) {
  FullTextSnapshot table = small.snapshot;
  table.rows += 1;
  table.tokens += piece.tokens;
  double rank = 0;
  if (!piece.counts.empty()) {
    PhraseCounts all = small.trigram;
    all.phrases = static_cast<int>(piece.counts.size());
    all.rowids.push_back(piece.rowid);
    all.tokens.push_back(piece.tokens);
    all.counts.insert(all.counts.end(), piece.counts.begin(), piece.counts.end());
    rank = bm25_ranks(all, table).back();
  }
  if (!piece.found) return rank;
  std::vector<Found> all = small.found;
  all.push_back(*piece.found);
  std::map<std::int64_t, double> ranks{{piece.rowid, rank}};
  add_short_term_scores(all, small.short_terms, short_term_totals(table), ranks);
  return ranks[piece.rowid];
}

// The first kPiecesRankedPerFile pieces of a file, in rowid order, that the query matches. Its pieces
// lie in a few runs of consecutive rowids (each write of the file adds one), read a run at a time.
// With short terms each piece's text is read as well, one piece at a time until enough matched.
core::Result<std::vector<MatchedPiece>> matched_pieces(const Connection& connection, const std::string& match,
                                                       const std::vector<std::string>& folded_terms,
                                                       const std::vector<std::int64_t>& rowids) {
  std::vector<MatchedPiece> out;
  auto take = [&](const PhraseCounts& counts, std::size_t at) {
    MatchedPiece piece;
    piece.rowid = counts.rowids[at];
    piece.tokens = counts.tokens[at];
    const auto phrases = static_cast<std::size_t>(counts.phrases);
    piece.counts.assign(counts.counts.begin() + static_cast<std::ptrdiff_t>(at * phrases),
                        counts.counts.begin() + static_cast<std::ptrdiff_t>((at + 1) * phrases));
    return piece;
  };
  if (folded_terms.empty()) {
    for (std::size_t begin = 0; begin < rowids.size() && out.size() < kPiecesRankedPerFile;) {
      std::size_t end = begin + 1;
      while (end < rowids.size() && rowids[end] == rowids[end - 1] + 1) ++end;
      PhraseCounts counts;
      if (auto s = read_phrase_counts(connection, kPiecesTable, match, rowids[begin], rowids[end - 1], counts,
                                      static_cast<std::int64_t>(kPiecesRankedPerFile - out.size()));
          !s)
        return core::fail(s.error());
      for (std::size_t i = 0; i < counts.rowids.size(); ++i) out.push_back(take(counts, i));
      begin = end;
    }
    return out;
  }
  const std::string text = "SELECT id, c0 FROM " + std::string(kPiecesTable) + "_content WHERE id = ?1";
  // A piece's text is read only when its filter lets some short term be in it.
  auto filters = connection.prepare("SELECT short_terms_filter FROM workspace_file_search_pieces WHERE fts_rowid = ?1");
  if (!filters) return core::fail(filters.error());
  auto may_hold_a_term = [&](std::int64_t rowid) -> core::Result<bool> {
    if (auto s = filters->reset(); !s) return core::fail(s.error());
    if (auto s = filters->bind(1, rowid); !s) return core::fail(s.error());
    auto row = filters->step();
    if (!row) return core::fail(row.error());
    if (!*row || sqlite3_column_type(filters->raw(), 0) != SQLITE_BLOB) return true;
    const auto* filter = static_cast<const std::uint8_t*>(sqlite3_column_blob(filters->raw(), 0));
    const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(filters->raw(), 0));
    return std::any_of(folded_terms.begin(), folded_terms.end(),
                       [&](const std::string& term) { return workspace_piece_may_hold(filter, bytes, term); });
  };
  for (std::int64_t rowid : rowids) {
    if (out.size() >= kPiecesRankedPerFile) break;
    PhraseCounts counts;
    if (!match.empty())
      if (auto s = read_phrase_counts(connection, kPiecesTable, match, rowid, rowid, counts); !s)
        return core::fail(s.error());
    std::vector<Found> found;
    auto may_hold = may_hold_a_term(rowid);
    if (!may_hold) return core::fail(may_hold.error());
    if (*may_hold)
      if (auto s = scan_short_range(connection, text, {rowid}, folded_terms, found); !s) return core::fail(s.error());
    if (counts.rowids.empty() && found.empty()) continue;
    MatchedPiece piece;
    if (!counts.rowids.empty()) piece = take(counts, 0);
    piece.rowid = rowid;
    if (!found.empty()) {
      piece.found = std::move(found.front());
      if (counts.rowids.empty()) piece.tokens = static_cast<int>(piece.found->tokens);
    }
    out.push_back(std::move(piece));
  }
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The workspace files' hits when some file is pieced. The small files' rows are ranked as without
// pieces (their table holds none); each pieced file's first few matching pieces are ranked as one
// more small file each and the best of them read with its snippet; the two lists merged by score.
core::Status run_pieced_workspace(const Connection& connection, const FullTextSource& source, const std::string& match,
                                  const FullTextTerms& terms, std::int64_t per_source,
                                  const core::sqlite::Param& filter, Hits& out) {
  // One snapshot for the small files' totals and the pieces.
  auto read = core::sqlite::Transaction::begin(connection, core::sqlite::Transaction::Mode::Deferred);
  if (!read) return core::fail(read.error());
  SmallFilesTotals small;
  Hits rows;
  if (!terms.short_terms.empty()) {
    if (auto s = run_workspace_with_short_terms(connection, source, match, terms, per_source, filter, &small.found, rows);
        !s)
      return s;
  } else if (auto s = run_full_text(connection, source, match, {match, per_source, filter}, rows); !s) {
    return s;
  }
  auto snapshot = read_full_text_snapshot(connection, source.table);
  if (!snapshot) return core::fail(snapshot.error());
  small.snapshot = std::move(*snapshot);
  if (!match.empty())
    if (auto s = read_phrase_counts(connection, source.table, match, std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max(), small.trigram);
        !s)
      return s;
  std::vector<std::string> folded_terms;
  for (const auto& term : terms.short_terms) folded_terms.push_back(core::text::ascii_lower(term));
  small.short_terms = folded_terms.size();

  // The pieced files of the query's workspaces that are not deleted, each file's pieces in rowid order.
  auto listed = connection.query_all(
      "SELECT p.file_id, p.fts_rowid FROM workspace_file_search_pieces p JOIN workspace_files w ON w.id = p.file_id "
      "WHERE w.index_status <> 'deleted' AND (?1 IS NULL OR p.workspace_id = ?1) ORDER BY p.file_id, p.fts_rowid",
      {filter}, [](const Statement& row) -> core::Result<std::pair<std::string, std::int64_t>> {
        auto id = row.get_text(0);
        if (!id) return core::fail(id.error());
        auto rowid = row.get_i64(1);
        if (!rowid) return core::fail(rowid.error());
        return std::pair{std::move(*id), *rowid};
      });
  if (!listed) return core::fail(listed.error());
  std::vector<std::pair<double, std::int64_t>> best;  // (rank, rowid) of each file's best piece
  std::set<std::int64_t> trigram_rows;
  for (std::size_t begin = 0; begin < listed->size();) {
    std::size_t end = begin;
    std::vector<std::int64_t> rowids;
    while (end < listed->size() && (*listed)[end].first == (*listed)[begin].first) rowids.push_back((*listed)[end++].second);
    begin = end;
    auto matched = matched_pieces(connection, match, folded_terms, rowids);
    if (!matched) return core::fail(matched.error());
    std::optional<std::pair<double, std::int64_t>> top;
    bool top_trigram = false;
    for (const auto& piece : *matched) {
      const std::pair<double, std::int64_t> ranked{piece_rank(small, piece), piece.rowid};
      if (!top || ranked < *top) {
        top = ranked;
        top_trigram = !piece.counts.empty();
      }
    }
    if (!top) continue;
    best.push_back(*top);
    if (top_trigram) trigram_rows.insert(top->second);
  }
  FullTextSource pieces = source;
  pieces.table = kPiecesTable;
  pieces.columns = replace_all(source.columns, source.table, kPiecesTable);
  pieces.join = replace_all(source.join, source.table, kPiecesTable);
  Hits found;
  if (auto s = emit_ranked(connection, pieces, match, folded_terms, std::move(best), &trigram_rows, per_source, false,
                           found);
      !s)
    return s;

  // Both lists are in rank order; a piece goes before a row only with a higher score.
  const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(per_source, 0));
  std::size_t r = 0, p = 0;
  while (out.size() < keep && (r < rows.size() || p < found.size())) {
    if (p < found.size() && (r == rows.size() || found[p].score > rows[r].score)) {
      out.push_back(std::move(found[p++]));
    } else {
      out.push_back(std::move(rows[r++]));
    }
  }
  return {};
}

// One rowid range of a library source, read in one read transaction: the table as it stood, the
// trigram matches' counts and the rows the short terms matched.
struct RangeRead {
  FullTextSnapshot snapshot;
  PhraseCounts trigram;
  std::vector<Found> found;
};

using RowidRange = std::pair<std::int64_t, std::int64_t>;
constexpr RowidRange kWholeTable{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};

core::Result<RangeRead> read_range(const Connection& connection, const FullTextSource& source, const std::string& match,
                                   const std::optional<ShortTermScan>& scan, RowidRange range) {
  auto read = core::sqlite::Transaction::begin(connection, core::sqlite::Transaction::Mode::Deferred);
  if (!read) return core::fail(read.error());
  RangeRead out;
  auto snapshot = read_full_text_snapshot(connection, source.table);
  if (!snapshot) return core::fail(snapshot.error());
  out.snapshot = std::move(*snapshot);
  if (!match.empty())
    if (auto s = read_phrase_counts(connection, source.table, match, range.first, range.second, out.trigram); !s)
      return core::fail(s.error());
  if (scan) {
    std::vector<core::sqlite::Param> params = scan->params;
    params.emplace_back(range.first);
    params.emplace_back(range.second);
    const std::string ranged = scan->sql + " AND " + scan->rowid + " BETWEEN ?" +
                               std::to_string(params.size() - 1) + " AND ?" + std::to_string(params.size());
    if (auto s = scan_short_range(connection, ranged, params, scan->folded_terms, out.found); !s)
      return core::fail(s.error());
  }
  return out;
}

// A library source's hits from the reads of its ranges (in rowid order). Reads that saw the table in
// different states (a write came between them) are replaced by one read of the whole table.
core::Status finish_source(const Connection& connection, const FullTextSource& source, const std::string& match,
                           const std::optional<ShortTermScan>& scan, std::vector<RangeRead> reads,
                           std::int64_t per_source, bool scratch, Hits& out) {
  for (const auto& read : reads)
    if (read.snapshot.structure != reads.front().snapshot.structure) {
      auto whole = read_range(connection, source, match, scan, kWholeTable);
      if (!whole) return core::fail(whole.error());
      reads.clear();
      reads.push_back(std::move(*whole));
      break;
    }
  RangeRead all = std::move(reads.front());
  for (std::size_t i = 1; i < reads.size(); ++i) {
    PhraseCounts& part = reads[i].trigram;
    if (all.trigram.rowids.empty()) all.trigram.phrases = part.phrases;
    all.trigram.rowids.insert(all.trigram.rowids.end(), part.rowids.begin(), part.rowids.end());
    all.trigram.tokens.insert(all.trigram.tokens.end(), part.tokens.begin(), part.tokens.end());
    all.trigram.counts.insert(all.trigram.counts.end(), part.counts.begin(), part.counts.end());
    std::move(reads[i].found.begin(), reads[i].found.end(), std::back_inserter(all.found));
  }
  const std::vector<double> ranks =
      all.trigram.rowids.empty() ? std::vector<double>{} : bm25_ranks(all.trigram, all.snapshot);
  std::vector<std::pair<double, std::int64_t>> ordered;
  if (!scan) {
    ordered.reserve(ranks.size());
    for (std::size_t r = 0; r < ranks.size(); ++r) ordered.emplace_back(ranks[r], all.trigram.rowids[r]);
    return emit_ranked(connection, source, match, {}, std::move(ordered), nullptr, per_source, scratch, out);
  }
  std::map<std::int64_t, double> rank;
  for (std::size_t r = 0; r < ranks.size(); ++r) rank[all.trigram.rowids[r]] = ranks[r];
  add_short_term_scores(all.found, scan->folded_terms.size(), short_term_totals(all.snapshot), rank);
  for (const auto& [rowid, value] : rank) ordered.emplace_back(value, rowid);
  const std::set<std::int64_t> trigram_rows(all.trigram.rowids.begin(), all.trigram.rowids.end());
  return emit_ranked(connection, source, match, scan->folded_terms, std::move(ordered), &trigram_rows, per_source,
                     scratch, out);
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

namespace {

// What a connection of a query needs: the phrase counting and snippet-window functions with the
// window table, and for a large library the scratch table of the snippets; each made once on a
// connection.
core::Status prepare_range_reader(KeptReader& reader, bool large) {
  if (!reader.phrase_counts) {
    if (auto s = register_phrase_counts(reader.connection); !s) return s;
    if (auto s = prepare_window_table(reader.connection); !s) return s;
    reader.phrase_counts = true;
  }
  if (large && !reader.scratch_table) {
    if (auto s = prepare_scratch_table(reader.connection); !s) return s;
    reader.scratch_table = true;
  }
  return {};
}

// A reader of its own for each helper of the query, so that the parts run side by side: one a
// finished query kept, else a new one (the main connection has prepared the file already).
core::Result<KeptReader> open_reader(const std::string& path, const std::optional<FileIdentity>& identity,
                                     bool large) {
  std::optional<KeptReader> kept;
  if (identity) kept = take_kept_reader(path, *identity);
  if (!kept) {
    auto opened = local_connection(path);
    if (!opened) return core::fail(opened.error());
    kept.emplace();
    kept->connection = std::move(*opened);
  }
  if (auto s = prepare_range_reader(*kept, large); !s) return core::fail(s.error());
  return std::move(*kept);
}

// Semantic hits: the vector table when it answers, else every stored vector.
core::Result<Hits> semantic_hits(const Connection& connection, std::string_view query, std::size_t limit, bool mapped) {
  // The vector scan of a large library reads every stored vector (1.5 KiB each): mapped, its pages
  // come from the operating system's cache in place rather than one copy per page. Reads only;
  // writes on this connection would still go through ordinary file writes.
  if (mapped) (void)connection.execute("PRAGMA mmap_size = 1073741824");
  EmbeddingBatch batch = embed_texts_tagged({std::string(query)});
  std::vector<float> query_vector =
      batch.vectors.empty() ? std::vector<float>(kEmbeddingDim, 0.0f) : batch.vectors.front();
  auto matches = embedder_matches(connection, batch.embedder);
  if (!matches) return core::fail(matches.error());
  if (!*matches) return Hits{};
  auto from_table = collect_sqlite_vec_hits_for_vector(connection, query_vector, limit);
  if (from_table && from_table->has_value()) return std::move(**from_table);
  return collect_semantic_hits_for_vector(connection, query_vector, limit);
}

// The full-text hits of every source (in source order) and the semantic hits. A part that fails
// gives its error; the first in that order is reported.
struct QueryParts {
  std::vector<core::Result<Hits>> full_text;
  core::Result<Hits> semantic = Hits{};
};

// Below this size the parts run one after another on the caller's connection: a reader of its own
// costs more (it reads the whole schema) than a small library's parts take.
constexpr std::int64_t kSideBySideBytes = 24 << 20;
// Helpers besides the caller's thread: half the machine's threads, at most seven; a query is a short
// burst, and the machine is shared.
unsigned helper_count() {
  const unsigned threads = std::thread::hardware_concurrency();
  return std::clamp(threads / 2, 1u, 7u);
}
// A large source is read in rowid ranges of about this many tokens, so that the helpers share its
// matches; each range costs a statement or two of its own.
constexpr double kRangeTokens = 1.5e6;
constexpr int kMostRanges = 8;

// The rowid ranges a library source is read in: the whole table, or for a large library pieces of
// about even width over the rows' ids (the outer ones open, so no row is left out).
core::Result<std::vector<RowidRange>> plan_ranges(const Connection& connection, const FullTextSource& source,
                                                  bool side_by_side) {
  if (!side_by_side) return std::vector<RowidRange>{kWholeTable};
  auto snapshot = read_full_text_snapshot(connection, source.table);
  if (!snapshot) return core::fail(snapshot.error());
  const int wanted = static_cast<int>(std::clamp(std::ceil(static_cast<double>(snapshot->tokens) / kRangeTokens), 1.0,
                                                 static_cast<double>(kMostRanges)));
  if (wanted == 1) return std::vector<RowidRange>{kWholeTable};
  auto ends = connection.query_row(
      // Two lookups at the ends of the index: MIN and MAX together would read every row.
      "SELECT (SELECT MIN(id) FROM " + source.table + "_docsize), (SELECT MAX(id) FROM " + source.table + "_docsize)",
      {},
      [](const Statement& row) -> core::Result<std::optional<RowidRange>> {
        auto lo = row.get_opt_i64(0);
        if (!lo) return core::fail(lo.error());
        auto hi = row.get_opt_i64(1);
        if (!hi) return core::fail(hi.error());
        if (!*lo || !*hi) return std::optional<RowidRange>{};
        return std::optional<RowidRange>{RowidRange{**lo, **hi}};
      });
  if (!ends) return core::fail(ends.error());
  if (!*ends || (*ends)->second - (*ends)->first < wanted) return std::vector<RowidRange>{kWholeTable};
  const auto [lo, hi] = **ends;
  const std::int64_t width = (hi - lo) / wanted + 1;
  std::vector<RowidRange> ranges;
  for (int i = 0; i < wanted; ++i)
    ranges.emplace_back(i == 0 ? kWholeTable.first : lo + i * width,
                        i + 1 == wanted ? kWholeTable.second : lo + (i + 1) * width - 1);
  return ranges;
}

// Runs the parts of one query: the rowid ranges of each library source, the workspace files and
// the semantic search. Helper threads take parts from a shared queue, each on a reader of its own;
// the caller joins in once its own work (the index check) is done. Whoever reads the last range of
// a source ranks it and reads its hits.
class PartsRun {
 public:
  PartsRun(std::string path, std::optional<FileIdentity> identity, const FullTextTerms& terms, std::string match,
           std::int64_t per_source,
           core::sqlite::Param filter, std::string query, std::size_t limit, bool side_by_side,
           std::vector<std::vector<RowidRange>> ranges)
      : path_(std::move(path)), identity_(identity), terms_(terms), match_(std::move(match)), per_source_(per_source),
        filter_(std::move(filter)), query_(std::move(query)), limit_(limit), side_by_side_(side_by_side),
        sources_(full_text_sources()), ranges_(std::move(ranges)) {
    parts_.full_text.assign(sources_.size(), Hits{});
    reads_.resize(ranges_.size());
    remaining_ = std::make_unique<std::atomic<std::size_t>[]>(ranges_.size());
    for (std::size_t s = 0; s < ranges_.size(); ++s) {
      reads_[s].assign(ranges_[s].size(), RangeRead{});
      read_errors_.emplace_back(ranges_[s].size());
      remaining_[s].store(ranges_[s].size());
      if (!terms_.short_terms.empty()) scans_.push_back(short_term_scan(sources_[s], terms_, filter_));
      else scans_.emplace_back();
    }
    // The semantic search first (it cannot be divided), then the ranges, the larger sources'
    // first, so that none is left to run alone at the end; the workspace files last.
    order_.push_back({Part::Semantic, 0, 0});
    std::vector<std::size_t> by_size(ranges_.size());
    for (std::size_t s = 0; s < by_size.size(); ++s) by_size[s] = s;
    std::stable_sort(by_size.begin(), by_size.end(),
                     [&](std::size_t a, std::size_t b) { return ranges_[a].size() > ranges_[b].size(); });
    for (std::size_t s : by_size) {
      if (!by_ranges()) {
        order_.push_back({Part::Whole, s, 0});
        continue;
      }
      for (std::size_t r = 0; r < ranges_[s].size(); ++r) order_.push_back({Part::Range, s, r});
    }
    order_.push_back({Part::Whole, sources_.size() - 1, 0});
  }
  PartsRun(const PartsRun&) = delete;
  PartsRun& operator=(const PartsRun&) = delete;
  ~PartsRun() { stop_and_join(); }

  void start_helpers(unsigned helpers) {
    for (unsigned t = 0; t < helpers; ++t) {
      try {
        threads_.emplace_back([this] {
          std::optional<KeptReader> reader;
          take_parts([&]() -> core::Result<const Connection*> {
            if (!reader) {
              auto opened = open_reader(path_, identity_, side_by_side_);
              if (!opened) return core::fail(opened.error());
              reader = std::move(*opened);
            }
            return &reader->connection;
          });
          if (reader && identity_) keep_reader(path_, *identity_, std::move(*reader));
        });
      } catch (const std::system_error&) {
        break;  // no thread to be had: the caller takes the rest
      }
    }
  }
  // The caller's share, on its own connection; then waits for the helpers.
  QueryParts finish(const Connection& connection) {
    take_parts([&]() -> core::Result<const Connection*> { return &connection; });
    stop_and_join();
    return std::move(parts_);
  }
  // Work read before a rebuild is dropped unfinished.
  void abandon() { stop_and_join(); }
  // A small library without short terms in the query is read by one ranked statement a source.
  bool by_ranges() const { return side_by_side_ || !terms_.short_terms.empty(); }

 private:
  enum class Part { Semantic, Range, Whole };
  struct Task {
    Part part;
    std::size_t source;
    std::size_t range;
  };

  template <class GetConnection>
  void take_parts(GetConnection&& get) {
    while (!stopped_.load()) {
      const std::size_t n = next_.fetch_add(1);
      if (n >= order_.size()) return;
      const Task task = order_[n];
      auto connection = get();
      run(connection ? *connection : nullptr, connection ? std::string() : connection.error(), task);
    }
  }

  void run(const Connection* connection, const std::string& error, const Task& task) {
    switch (task.part) {
      case Part::Semantic:
        parts_.semantic = connection ? semantic_hits(*connection, query_, limit_, side_by_side_) : core::fail(error);
        return;
      case Part::Whole:
        parts_.full_text[task.source] = connection ? whole_source_hits(*connection, task.source) : core::fail(error);
        return;
      case Part::Range: {
        auto read = connection ? read_range(*connection, sources_[task.source], match_, scans_[task.source],
                                            ranges_[task.source][task.range])
                               : core::Result<RangeRead>(core::fail(error));
        if (read)
          reads_[task.source][task.range] = std::move(*read);
        else
          read_errors_[task.source][task.range] = read.error();
        // The last range read of a source ranks it, on the connection that read it.
        if (remaining_[task.source].fetch_sub(1) != 1) return;
        parts_.full_text[task.source] = source_hits(connection, error, task.source);
        return;
      }
    }
  }

  core::Result<Hits> source_hits(const Connection* connection, const std::string& error, std::size_t s) {
    for (const auto& failed : read_errors_[s])
      if (failed) return core::fail(*failed);
    if (!connection) return core::fail(error);
    Hits hits;
    if (auto done = finish_source(*connection, sources_[s], match_, scans_[s], std::move(reads_[s]), per_source_,
                                  side_by_side_, hits);
        !done)
      return core::fail(done.error());
    return hits;
  }

  // One statement for the source's trigram hits; the workspace files' filtered rows also with the
  // query's short terms.
  core::Result<Hits> whole_source_hits(const Connection& connection, std::size_t index) {
    const FullTextSource& source = sources_[index];
    Hits hits;
    const bool pieced = !source.join.empty() && workspace_text_in_pieces(connection);
    auto s = pieced ? run_pieced_workspace(connection, source, match_, terms_, per_source_, filter_, hits)
             : !terms_.short_terms.empty()
                 ? run_workspace_with_short_terms(connection, source, match_, terms_, per_source_, filter_, nullptr, hits)
                 : run_full_text(connection, source, match_, {match_, per_source_, filter_}, hits);
    if (!s) return core::fail(s.error());
    return hits;
  }

  void stop_and_join() {
    stopped_.store(true);
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
    threads_.clear();
  }

  const std::string path_;
  const std::optional<FileIdentity> identity_;  // the file's before the query opened it
  const FullTextTerms& terms_;
  const std::string match_;
  const std::int64_t per_source_;
  const core::sqlite::Param filter_;
  const std::string query_;
  const std::size_t limit_;
  const bool side_by_side_;
  const std::vector<FullTextSource> sources_;
  // Per library source (the sources before the workspace files): its ranges, their reads and how
  // many are still to be read. Each slot has one writer; the counter orders the reads before the
  // ranking, and joining publishes everything.
  const std::vector<std::vector<RowidRange>> ranges_;
  std::vector<std::optional<ShortTermScan>> scans_;
  std::vector<std::vector<RangeRead>> reads_;
  std::vector<std::vector<std::optional<std::string>>> read_errors_;
  std::unique_ptr<std::atomic<std::size_t>[]> remaining_;
  std::vector<Task> order_;
  QueryParts parts_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopped_{false};
  std::vector<std::thread> threads_;
};

core::Result<std::int64_t> database_bytes(const Connection& connection) {
  auto pages = connection.query_row("PRAGMA page_count", {}, [](const Statement& row) { return row.get_i64(0); });
  if (!pages) return core::fail(pages.error());
  auto size = connection.query_row("PRAGMA page_size", {}, [](const Statement& row) { return row.get_i64(0); });
  if (!size) return core::fail(size.error());
  return *pages * *size;
}

}  // namespace

core::Result<Hits> query_local_knowledge_at_with_scope(const std::filesystem::path& db_path, std::string_view query,
                                                       std::size_t limit, const std::optional<std::string>& scope,
                                                       const std::optional<std::string>& workspace_id) {
  // The query's own connection: one an earlier query of the file kept, else a new one; kept in turn
  // when the query ends (after its helpers, which are joined before).
  const std::string given = db_path.string();
  const std::optional<FileIdentity> identity = core::files::identity_of(given);
  KeptReader main;
  std::optional<KeptReader> kept;
  if (identity) kept = take_kept_reader(given, *identity);
  if (kept && prepare_local_connection(given, kept->connection)) {
    main = std::move(*kept);
  } else {
    auto opened = local_connection(given);
    if (!opened) return core::fail(opened.error());
    main.connection = std::move(*opened);
  }
  struct KeepAtEnd {
    const std::string& path;
    const std::optional<FileIdentity>& identity;
    KeptReader& reader;
    ~KeepAtEnd() {
      if (identity) keep_reader(path, *identity, std::move(reader));
    }
  } keep_at_end{given, identity, main};
  const Connection* connection = &main.connection;
  const FullTextTerms terms = full_text_terms(query);
  const std::string match = build_match_query(query);
  // Nothing searchable (only punctuation or single characters): no hits rather than an error.
  if (terms.trigram_terms.empty() && terms.short_terms.empty()) {
    if (auto ready = ensure_rag_index_ready(*connection); !ready) return core::fail(ready.error());
    return Hits{};
  }
  const auto per_source = static_cast<std::int64_t>(std::max<std::size_t>(limit, 4));
  auto filter = resolve_workspace_scope_filter(*connection, scope, workspace_id);
  auto bytes = database_bytes(*connection);
  if (!filter || !bytes) {
    if (auto ready = ensure_rag_index_ready(*connection); !ready) return core::fail(ready.error());
    return core::fail(!filter ? filter.error() : bytes.error());
  }
  core::sqlite::Param filter_param = nullptr;
  if (*filter) filter_param = **filter;
  const char* file = sqlite3_db_filename(connection->raw(), "main");
  const std::string path = file && *file ? file : db_path.string();
  const bool side_by_side = *bytes >= kSideBySideBytes && !path.empty();
  // Every connection of the query: the ranked statements read snippet windows through it too.
  if (auto s = prepare_range_reader(main, side_by_side); !s) return core::fail(s.error());

  auto start = [&]() -> core::Result<std::unique_ptr<PartsRun>> {
    const auto sources = full_text_sources();
    std::vector<std::vector<RowidRange>> ranges;
    for (std::size_t s = 0; s + 1 < sources.size(); ++s) {
      auto planned = plan_ranges(*connection, sources[s], side_by_side);
      if (!planned) return core::fail(planned.error());
      ranges.push_back(std::move(*planned));
    }
    auto run = std::make_unique<PartsRun>(path, identity, terms, match, per_source, filter_param, std::string(query), limit,
                                          side_by_side, std::move(ranges));
    if (side_by_side) run->start_helpers(helper_count());
    return run;
  };
  // Helpers read the index while this connection checks that it is in step; the check almost
  // always finds it so, and when it rebuilds instead, everything is read again afterwards.
  auto run = start();
  if (!run) {
    if (auto ready = ensure_rag_index_ready(*connection); !ready) return core::fail(ready.error());
    return core::fail(run.error());
  }
  auto rebuilt = ensure_rag_index_ready_rebuilt(*connection);
  if (!rebuilt || *rebuilt) {
    (*run)->abandon();
    if (!rebuilt) return core::fail(rebuilt.error());
    run = start();
    if (!run) return core::fail(run.error());
  }
  QueryParts parts = (*run)->finish(*connection);

  Hits hits;
  for (auto& part : parts.full_text) {
    if (!part) return core::fail(part.error());
    std::move(part->begin(), part->end(), std::back_inserter(hits));
  }
  if (!parts.semantic) return core::fail(parts.semantic.error());
  for (auto& hit : *parts.semantic) {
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
