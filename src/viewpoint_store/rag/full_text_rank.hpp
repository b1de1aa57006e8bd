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

// Makes the phrase counting known to a connection; once for each connection that reads counts.
core::Status register_phrase_counts(const core::sqlite::Connection& connection);

// Appends the rows in [first, last] that `match` finds; inside the caller's read transaction, so
// that the counts and the snapshot agree.
core::Status read_phrase_counts(const core::sqlite::Connection& connection, const std::string& table,
                                const std::string& match, std::int64_t first, std::int64_t last, PhraseCounts& out);

// Each counted row's bm25 rank (negative; stronger matches more so), given the whole table's counts.
std::vector<double> bm25_ranks(const PhraseCounts& counts, const FullTextSnapshot& table);

}  // namespace vessa::viewpoint_store::rag
