/*
 * Ranks full-text matches with bm25 outside the query and cuts text windows for snippets.
 * register_phrase_counts() must first install three FTS5 auxiliary functions on a connection.
 * read_phrase_counts() then collects phrase counts per matched row and adds token counts from the
 * table's size records, read_full_text_snapshot() supplies the table's totals, and bm25_ranks()
 * combines both without touching the database. For snippets, snippet_window() packs a flag byte
 * and a stretch of text into a blob that read_snippet_window() unpacks.
 */
#include "viewpoint_store/rag/full_text_rank.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vessa::viewpoint_store::rag {
namespace {
using core::sqlite::Connection;
using core::sqlite::Statement;

// Used both to register the function and to build the query that calls it.
constexpr const char* kFunction = "vessa_phrase_counts";
// Where FTS5 keeps its totals and its structure record in a table's "_data" table.
constexpr std::int64_t kAveragesId = 1;
constexpr std::int64_t kStructureId = 10;

// SQLite's varint, as FTS5 writes its totals and sizes.
bool read_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& out) {
  // Seven bits a byte, highest first, with the top bit set while more follow: 0x81 0x00 gives (1
  // << 7) | 0 = 128. If the input ends inside a number the result is false and out holds only a
  // part.
  out = 0;
  for (int i = 0; i < 9; ++i) {
    if (p == end) return false;
    const std::uint8_t byte = *p++;
    // Eight bytes have given 56 bits by now, so the ninth contributes all eight of its bits to
    // fill 64 and has no continuation flag.
    if (i == 8) {
      out = (out << 8) | byte;
      return true;
    }
    out = (out << 7) | (byte & 0x7F);
    if (!(byte & 0x80)) return true;
  }
  return true;
}

// The error text used when the match, the size records and the phrase counts do not agree with
// each other.
std::string corrupt() { return sqlite3_errstr(SQLITE_CORRUPT); }

// The instances of each phrase in the current row, as native ints: bm25 counts the same ones.
void phrase_counts(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int, sqlite3_value**) {
  const int phrases = api->xPhraseCount(fts);
  thread_local std::vector<int> counts;
  // The buffer is reused from row to row on a thread, so it is zeroed each time.
  counts.assign(static_cast<std::size_t>(phrases), 0);
  for (int i = 0; i < phrases; ++i) {
    Fts5PhraseIter it;
    int column = 0, offset = 0;
    if (int rc = api->xPhraseFirst(fts, i, &it, &column, &offset); rc != SQLITE_OK) {
      sqlite3_result_error_code(context, rc);
      return;
    }
    // FTS5 signals the end of the instances with a negative column. Instances in all columns are
    // counted, unlike in snippet_window().
    for (; column >= 0; api->xPhraseNext(fts, &it, &column, &offset)) ++counts[static_cast<std::size_t>(i)];
  }
  // SQLITE_TRANSIENT makes SQLite take a copy, which is needed because the next row overwrites the
  // buffer.
  sqlite3_result_blob(context, counts.data(), static_cast<int>(counts.size() * sizeof(int)), SQLITE_TRANSIENT);
}

// Characters kept before a row's first match, enough for the snippet function to centre its
// stretch and find the sentence it begins, and after it, room for the stretches it weighs.
constexpr int kWindowBefore = 64;
constexpr int kWindowAfter = 4096;

// Reads column 0 only. The pointer belongs to FTS5 and must not be freed; null means that the text
// could not be read.
const char* column_text(const Fts5ExtensionApi* api, Fts5Context* fts, int& bytes) {
  const char* text = nullptr;
  bytes = 0;
  if (api->xColumnText(fts, 0, &text, &bytes) != SQLITE_OK) return nullptr;
  return text;
}

// Yields 1 if the first column is longer than kWholeSnippetBytes and 0 at exactly that length,
// judging by the byte count alone.
void large_row(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int, sqlite3_value**) {
  int bytes = 0;
  column_text(api, fts, bytes);
  sqlite3_result_int(context, bytes > kWholeSnippetBytes ? 1 : 0);
}

// Byte offset just past `chars` characters from `at`, counted as FTS5's tokenizers read UTF-8 (a
// lead byte and the continuation bytes after it are one character; any other byte is one).
int skip_chars(const unsigned char* text, int bytes, int at, long long chars) {
  // Stops at the end of the text if it has fewer characters. In "aéb", where é takes two bytes,
  // two characters from offset 0 lead to offset 3.
  while (at < bytes && chars-- > 0) {
    const unsigned char lead = text[at++];
    if (lead >= 0xC0)
      while (at < bytes && (text[at] & 0xC0) == 0x80) ++at;
  }
  return at;
}

// Returns one flag byte followed by the text around the earliest match in column 0, so a long row
// need not be handed over whole.
void snippet_window(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int, sqlite3_value**) {
  int bytes = 0;
  const auto* text = reinterpret_cast<const unsigned char*>(column_text(api, fts, bytes));
  if (!text) bytes = 0;
  // A trigram token begins at each character, so a match's token offset is its character offset.
  long long first = -1;
  int longest = 0;
  for (int i = 0; i < api->xPhraseCount(fts); ++i) {
    Fts5PhraseIter it;
    int column = 0, offset = 0;
    if (int rc = api->xPhraseFirst(fts, i, &it, &column, &offset); rc != SQLITE_OK) {
      sqlite3_result_error_code(context, rc);
      return;
    }
    for (; column >= 0; api->xPhraseNext(fts, &it, &column, &offset))
      if (column == 0) {
        // FTS5 lists a phrase's instances in ascending order, so the first one in column 0 is this
        // phrase's earliest and the rest can be skipped.
        if (first < 0 || offset < first) first = offset;
        break;
      }
    // Trigrams overlap, so n tokens span n + 2 characters: "abcde" is abc, bcd, cde, which is 3 +
    // 2 = 5.
    longest = std::max(longest, api->xPhraseSize(fts, i) + 2);
  }
  // A match at character 100 starts the window at 36, one at character 10 starts it at 0. Without
  // a match in column 0, first is -1 and the window starts at the beginning of the text.
  const long long from_char = std::max(0LL, first - kWindowBefore);
  const int begin = skip_chars(text, bytes, 0, from_char);
  // Counts on from begin instead of from the start again. For a match at 100 that is 64 + 4096
  // characters; a phrase longer than kWindowAfter widens the window so that it fits whole.
  const int end = skip_chars(text, bytes, begin, (first < 0 ? 0 : first - from_char) + std::max(kWindowAfter, longest));
  // The flags tell the reader whether text was left out before or after the window.
  std::string out(1, static_cast<char>((begin > 0 ? SnippetWindow::kCutBefore : 0) |
                                       (end < bytes ? SnippetWindow::kCutAfter : 0)));
  out.append(reinterpret_cast<const char*>(text) + begin, static_cast<std::size_t>(end - begin));
  sqlite3_result_blob(context, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// Keeps three outcomes apart: an error, an empty optional when there is no such record, and the
// record's bytes.
core::Result<std::optional<core::sqlite::Blob>> data_record(const Connection& connection, const std::string& table,
                                                            std::int64_t id) {
  auto statement = connection.prepare("SELECT block FROM " + table + "_data WHERE id = ?1");
  if (!statement) return core::fail(statement.error());
  if (auto s = statement->bind(1, id); !s) return core::fail(s.error());
  auto more = statement->step();
  if (!more) return core::fail(more.error());
  if (!*more) return std::optional<core::sqlite::Blob>{};
  auto block = statement->get_blob(0);
  if (!block) return core::fail(block.error());
  return std::optional<core::sqlite::Blob>{std::move(*block)};
}

// A row's tokens over all its columns, from its size record.
bool row_tokens(const void* blob, int bytes, int& out) {
  const auto* p = static_cast<const std::uint8_t*>(blob);
  const auto* end = p + bytes;
  std::int64_t total = 0;
  while (p < end) {
    std::uint64_t size = 0;
    if (!read_varint(p, end, size)) return false;
    // Summed in 64 bits so that the range check below sees the true total and not a wrapped one.
    total += static_cast<std::int64_t>(static_cast<std::uint32_t>(size));
  }
  if (total > std::numeric_limits<int>::max()) return false;
  out = static_cast<int>(total);
  return true;
}

// Fills in the tokens of the rows counted from `from` on: one pass over the size records when the
// matches are dense, a lookup a row when they are few.
core::Status read_tokens(const Connection& connection, const std::string& table, PhraseCounts& out,
                         std::size_t from) {
  // The rows from `from` on must be in ascending rowid order: lo and hi are taken from the two
  // ends, and the scan below walks both lists in step.
  const std::size_t n = out.rowids.size() - from;
  if (n == 0) return {};
  out.tokens.resize(out.rowids.size());
  const std::int64_t lo = out.rowids[from], hi = out.rowids.back();
  // Computed as double because the difference of two 64-bit rowids can overflow.
  const double span = static_cast<double>(hi) - static_cast<double>(lo) + 1.0;
  // Scans when at least one rowid in 16 is a match: 100 matches over a span of 1600 are scanned,
  // over 1601 they are looked up one by one.
  if (static_cast<double>(n) * 16.0 >= span) {
    auto statement = connection.prepare("SELECT id, sz FROM " + table + "_docsize WHERE id BETWEEN ?1 AND ?2 ORDER BY id");
    if (!statement) return core::fail(statement.error());
    if (auto s = statement->bind_all({lo, hi}); !s) return core::fail(s.error());
    std::size_t at = from;
    while (at < out.rowids.size()) {
      auto more = statement->step();
      if (!more) return core::fail(more.error());
      if (!*more) break;
      const std::int64_t id = sqlite3_column_int64(statement->raw(), 0);
      // Size records of rows that did not match are passed over. An id beyond the expected one
      // means that a matched row has no size record.
      if (id < out.rowids[at]) continue;
      if (id > out.rowids[at]) return core::fail(corrupt());
      const void* blob = sqlite3_column_blob(statement->raw(), 1);
      if (!row_tokens(blob, sqlite3_column_bytes(statement->raw(), 1), out.tokens[at])) return core::fail(corrupt());
      ++at;
    }
    // The records ran out before every matched row had its size.
    if (at != out.rowids.size()) return core::fail(corrupt());
    return {};
  }
  // Prepared once and reset for each row, which spares parsing the same SQL again.
  auto statement = connection.prepare("SELECT sz FROM " + table + "_docsize WHERE id = ?1");
  if (!statement) return core::fail(statement.error());
  for (std::size_t at = from; at < out.rowids.size(); ++at) {
    if (auto s = statement->reset(); !s) return core::fail(s.error());
    if (auto s = statement->bind(1, out.rowids[at]); !s) return core::fail(s.error());
    auto more = statement->step();
    if (!more) return core::fail(more.error());
    if (!*more) return core::fail(corrupt());
    const void* blob = sqlite3_column_blob(statement->raw(), 0);
    if (!row_tokens(blob, sqlite3_column_bytes(statement->raw(), 0), out.tokens[at])) return core::fail(corrupt());
  }
  return {};
}

}  // namespace

core::Result<FullTextSnapshot> read_full_text_snapshot(const Connection& connection, const std::string& table) {
  FullTextSnapshot snapshot;
  auto structure = data_record(connection, table, kStructureId);
  if (!structure) return core::fail(structure.error());
  if (*structure) snapshot.structure.assign((*structure)->begin(), (*structure)->end());
  auto averages = data_record(connection, table, kAveragesId);
  if (!averages) return core::fail(averages.error());
  // Without a totals record the snapshot keeps its initial rows and tokens, and this is not an
  // error.
  if (!*averages) return snapshot;
  const std::uint8_t* p = (*averages)->data();
  const std::uint8_t* end = p + (*averages)->size();
  std::uint64_t value = 0;
  if (!read_varint(p, end, value)) return snapshot;
  // The record starts with the row count and the column totals follow: bytes 2, 5, 7 mean 2 rows
  // and add 5 + 7 = 12 tokens.
  snapshot.rows = static_cast<std::int64_t>(value);
  // One total a column; the unindexed columns hold none.
  while (p < end && read_varint(p, end, value)) snapshot.tokens += static_cast<std::int64_t>(value);
  return snapshot;
}

// Registration holds for this connection only, so each connection that runs these queries needs
// its own call.
core::Status register_phrase_counts(const Connection& connection) {
  auto statement = connection.prepare("SELECT fts5(?1)");
  if (!statement) return core::fail(statement.error());
  fts5_api* api = nullptr;
  // FTS5 hands out its API by writing through this bound pointer, and accepts it only under this
  // exact type name.
  if (sqlite3_bind_pointer(statement->raw(), 1, &api, "fts5_api_ptr", nullptr) != SQLITE_OK)
    return core::fail(sqlite3_errmsg(connection.raw()));
  // The pointer is filled in while the statement runs, so api is still null before this step.
  auto stepped = statement->step();
  if (!stepped) return core::fail(stepped.error());
  if (!api || api->iVersion < 2) return core::fail("no full-text search in this SQLite");
  if (api->xCreateFunction(api, kFunction, nullptr, phrase_counts, nullptr) != SQLITE_OK ||
      api->xCreateFunction(api, "vessa_large_row", nullptr, large_row, nullptr) != SQLITE_OK ||
      api->xCreateFunction(api, "vessa_snippet_window", nullptr, snippet_window, nullptr) != SQLITE_OK)
    return core::fail(sqlite3_errmsg(connection.raw()));
  return {};
}

SnippetWindow read_snippet_window(const void* blob, int bytes) {
  SnippetWindow window;
  // Null or an empty blob lacks even the flag byte and gives a default window.
  if (!blob || bytes < 1) return window;
  const auto* p = static_cast<const char*>(blob);
  const auto flags = static_cast<unsigned char>(p[0]);
  window.cut_before = flags & SnippetWindow::kCutBefore;
  window.cut_after = flags & SnippetWindow::kCutAfter;
  window.text.assign(p + 1, static_cast<std::size_t>(bytes - 1));
  return window;
}

// Appends to out, so consecutive rowid ranges can be gathered by repeated calls, provided they
// ascend and use the same match. Both ends of the range are included, and a negative limit means
// none. After an error out may hold rows without their tokens.
core::Status read_phrase_counts(const Connection& connection, const std::string& table, const std::string& match,
                                std::int64_t first, std::int64_t last, PhraseCounts& out, std::int64_t limit) {
  auto statement = connection.prepare("SELECT rowid, " + std::string(kFunction) + "(" + table + ") FROM " + table +
                                      " WHERE " + table + " MATCH ?1 AND rowid BETWEEN ?2 AND ?3 ORDER BY rowid" +
                                      (limit >= 0 ? " LIMIT ?4" : ""));
  if (!statement) return core::fail(statement.error());
  // The number of bound values must follow the SQL above, which has a fourth parameter only when
  // there is a limit.
  if (auto s = limit >= 0 ? statement->bind_all({match, first, last, limit}) : statement->bind_all({match, first, last});
      !s)
    return core::fail(s.error());
  // Marks where this call's rows begin, so token counts are read for the new rows only.
  const std::size_t from = out.rowids.size();
  while (true) {
    auto more = statement->step();
    if (!more) return core::fail(more.error());
    if (!*more) break;
    const auto* blob = static_cast<const int*>(sqlite3_column_blob(statement->raw(), 1));
    const int phrases = sqlite3_column_bytes(statement->raw(), 1) / static_cast<int>(sizeof(int));
    // The first row fixes the phrase count. Later rows must match it, since bm25_ranks() finds a
    // count at r * phrases + i.
    if (out.rowids.empty()) out.phrases = phrases;
    if (phrases != out.phrases || (phrases > 0 && !blob)) return core::fail(corrupt());
    out.rowids.push_back(sqlite3_column_int64(statement->raw(), 0));
    out.counts.insert(out.counts.end(), blob, blob + phrases);
  }
  return read_tokens(connection, table, out, from);
}

std::vector<double> bm25_ranks(const PhraseCounts& counts, const FullTextSnapshot& table) {
  // FTS5's bm25 with its constants and in its order of operations.
  const double k1 = 1.2;
  const double b = 0.75;
  const auto phrases = static_cast<std::size_t>(counts.phrases);
  const std::size_t rows = counts.rowids.size();
  // Every row holding a phrase is matched (the terms are joined by OR), so the matched rows give
  // each phrase's document frequency.
  std::vector<std::int64_t> hits(phrases, 0);
  // hits counts only the rows given, so counts must hold every match in the table; a read cut
  // short by a limit would make phrases look rarer than they are.
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t i = 0; i < phrases; ++i)
      if (counts.counts[r * phrases + i] > 0) ++hits[i];
  std::vector<double> idf(phrases);
  for (std::size_t i = 0; i < phrases; ++i) {
    // In a table of 10 rows, a phrase in 2 of them weighs ln(8.5 / 2.5), about 1.22. One in 6
    // would give ln(4.5 / 6.5), below zero, and is raised to 1e-6 so that a common phrase never
    // lowers a score.
    double value = std::log((table.rows - hits[i] + 0.5) / (hits[i] + 0.5));
    if (value <= 0.0) value = 1e-6;
    idf[i] = value;
  }
  const double avgdl = static_cast<double>(table.tokens) / static_cast<double>(table.rows);
  std::vector<double> ranks(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const double D = static_cast<double>(counts.tokens[r]);
    double score = 0.0;
    for (std::size_t i = 0; i < phrases; ++i) {
      const double freq = static_cast<double>(counts.counts[r * phrases + i]);
      // Repeats count for less and less, and long rows are damped. In a row of average length one
      // instance gives 2.2 / 2.2 = 1 and three give 6.6 / 4.2, about 1.57; an absent phrase adds
      // 0.
      score += idf[i] * ((freq * (k1 + 1.0)) / (freq + k1 * (1 - b + b * D / avgdl)));
    }
    // Negated as in FTS5, so the best match has the smallest rank and ascending order puts it
    // first.
    ranks[r] = -1.0 * score;
  }
  return ranks;
}

}  // namespace vessa::viewpoint_store::rag
