// A search for a common word in a library holding one note of many MB: `query_local_knowledge`
// ("the", limit 6) beside the baseline measured in the same run, the ranked FTS5 statement of the
// same source without snippets (bm25 and LIMIT alone), which is the least any query of that source
// reads. Also the whole-row snippet function over a note of a few KB to a few hundred KB, to show
// what a row costs without the window.
// Usage: bench_rag_snippet [note_mib [rounds]]   (default 32 5)
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_library.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/rag/index.hpp"
#include "viewpoint_store/rag/query.hpp"

namespace fs = std::filesystem;
namespace rag = vessa::viewpoint_store::rag;
using namespace vessa::bench;

namespace {
std::string note_of(std::size_t bytes) {
  std::string note = "Prologue. The story begins here. ";
  const std::string line = "a lazy dog sleeps by the river and the fox runs over the hill\n";
  while (note.size() < bytes) note += line;
  return note;
}

void add_note(const Connection& db, const std::string& id, const std::string& text) {
  check(db.execute("INSERT INTO viewpoints (id, content, created_at, updated_at, sync_status, version_hash) "
                   "VALUES (?1, ?2, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 'PENDING_PUSH', 'v')",
                   {id, text}),
        "insert");
}

double baseline_ms(const Connection& db) {
  const auto start = Clock::now();
  auto statement = check(db.prepare("SELECT viewpoint_id, bm25(rag_viewpoints_fts) AS rank FROM rag_viewpoints_fts "
                                    "WHERE rag_viewpoints_fts MATCH '\"the\"' ORDER BY rank LIMIT 6"),
                         "prepare");
  while (check(statement.step(), "step")) {
  }
  return ms_since(start);
}
}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 32;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const auto dir = fs::temp_directory_path() / ("vessa-bench-snippet-" + std::to_string(::getpid()));
  fs::create_directories(dir / "home");
  setenv("HOME", (dir / "home").c_str(), 1);
  const std::string path = (dir / "knowledge.sqlite").string();
  auto db = check(vessa::viewpoint_store::local_connection(path), "open");
  check(db.exec_batch("BEGIN"), "begin");
  add_note(db, "huge", note_of(mib << 20));
  for (int i = 0; i < 200; ++i) add_note(db, "small" + std::to_string(i), "the note number " + std::to_string(i));
  check(db.exec_batch("COMMIT"), "commit");
  check(rag::refresh_local_rag_indexes(db), "index");

  std::vector<double> ours, base;
  std::string snippet;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    auto hits = check(rag::query_local_knowledge_at_with_scope(path, "the", 6, {}, {}), "query");
    ours.push_back(ms_since(start));
    for (const auto& h : hits)
      if (h.id == "huge") snippet = h.snippet;
    base.push_back(baseline_ms(db));
  }
  std::printf("note of %zu MiB, query \"the\", %d rounds\n", mib, rounds);
  std::printf("  query_local_knowledge median  %9.1f ms\n", median(ours));
  std::printf("  baseline bm25 + LIMIT median  %9.1f ms   (ratio %.1f)\n", median(base), median(ours) / median(base));
  std::printf("  snippet of the note: %s\n", snippet.c_str());
  // A term too short for trigrams is found by substring; its snippet is cut the same bounded way.
  std::vector<double> short_term;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    auto hits = check(rag::query_local_knowledge_at_with_scope(path, "by", 6, {}, {}), "query");
    short_term.push_back(ms_since(start));
    for (const auto& h : hits)
      if (h.id == "huge") snippet = h.snippet;
  }
  std::printf("  query \"by\" (a short term) median %6.1f ms\n  snippet of the note: %s\n", median(short_term),
              snippet.c_str());

  // The snippet function over a whole row, by its size: what each long row would cost without the window.
  for (std::size_t kib : {16, 64, 256}) {
    check(db.exec_batch("CREATE VIRTUAL TABLE IF NOT EXISTS temp.whole USING fts5(content, tokenize='trigram');"
                        "DELETE FROM temp.whole"),
          "whole");
    check(db.execute("INSERT INTO temp.whole (rowid, content) VALUES (1, ?1)", {note_of(kib << 10)}), "whole row");
    const auto start = Clock::now();
    auto statement = check(db.prepare("SELECT snippet(whole, 0, '[', ']', '…', 18) FROM temp.whole "
                                      "WHERE whole MATCH '\"the\"'"),
                           "prepare");
    while (check(statement.step(), "step")) {
    }
    std::printf("  whole-row snippet, %4zu KiB row  %9.1f ms\n", kib, ms_since(start));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
