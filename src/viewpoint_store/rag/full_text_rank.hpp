#pragma once
// The trigram tables' bm25 rank, computed here from what each matched row holds. FTS5's own bm25
// matches every phrase of the query a second time over the whole table for its document frequency,
// and one ranked statement cannot be shared among threads; here each phrase is matched once, a large
// table can be read in rowid ranges side by side, and the arithmetic is FTS5's own, so every rank
// comes out bit for bit as its bm25() would give it.
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace vessa::viewpoint_store::rag {

// A full-text table as one read transaction saw it: the index's structure record (rewritten by every
// write), the number of rows and the tokens of all rows together.
struct FullTextSnapshot {
  std::string structure;
  std::int64_t rows = 0;
  std::int64_t tokens = 0;
};
core::Result<FullTextSnapshot> read_full_text_snapshot(const core::sqlite::Connection& connection,
                                                       const std::string& table);

// The matched rows of one read, in rowid order: each row's length in tokens and the instances of
// each phrase of the query in it.
struct PhraseCounts {
  int phrases = 0;
  std::vector<std::int64_t> rowids;
  std::vector<int> tokens;
  std::vector<int> counts;  // `phrases` a row
};

// Makes the phrase counting and the two snippet-window functions below known to a connection; once
// for each connection that reads counts or snippets.
core::Status register_phrase_counts(const core::sqlite::Connection& connection);

// The snippet function searches a row's whole text for its best stretch, at a cost that grows with
// the square of the matches in it (minutes for a common word in a note of a few MB). A row whose
// indexed text is longer than this many bytes gets its snippet from a window of its text instead.
inline constexpr int kWholeSnippetBytes = 16 << 10;
// In a matched row of a full-text table T: `vessa_large_row(T)` is 1 when its first column holds
// more than kWholeSnippetBytes bytes, else 0. `vessa_snippet_window(T)` is that column's text from
// a little before its first match to well after it (never cutting a match), as a blob: one byte of
// flags (SnippetWindow's), then the window's UTF-8 text. Their work is bounded by the bytes up to
// the window's end, however many matches the row holds.
struct SnippetWindow {
  static constexpr unsigned char kCutBefore = 1;  // text of the row precedes the window
  static constexpr unsigned char kCutAfter = 2;   // text of the row follows the window
  bool cut_before = false;
  bool cut_after = false;
  std::string text;
};
SnippetWindow read_snippet_window(const void* blob, int bytes);

// Appends the rows in [first, last] that `match` finds, the first `limit` of them when it is not
// negative; inside the caller's read transaction, so that the counts and the snapshot agree.
core::Status read_phrase_counts(const core::sqlite::Connection& connection, const std::string& table,
                                const std::string& match, std::int64_t first, std::int64_t last, PhraseCounts& out,
                                std::int64_t limit = -1);

// Each counted row's bm25 rank (negative; stronger matches more so), given the whole table's counts.
std::vector<double> bm25_ranks(const PhraseCounts& counts, const FullTextSnapshot& table);

}  // namespace vessa::viewpoint_store::rag
