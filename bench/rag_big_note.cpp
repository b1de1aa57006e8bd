// Searches of a vault of 4,000 short notes and one very large note (200 MiB by default), scanned as the
// app scans it: `query_local_knowledge` (limit 6) for a word of a few notes and words the large note
// holds on every line or every paragraph, beside the baseline measured in the same run, the ranked
// FTS5 statement of the small files' table alone (bm25 and LIMIT, no snippets), which is what the same
// search costs in the vault without the large note. For comparison, the same statement over one table
// holding the small files' rows and the pieces together (the large note's text searched as one
// table's rows, as before the pieces had a table of their own). Last, a term too short for trigrams
// that the large note does not hold: each piece's text would be read but for its filter of short strings.
// Usage: bench_rag_big_note [note_mib [rounds]]   (default 200 5)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/support/workspace_fixtures.hpp"
#include "bench_library.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/workspaces/workspaces.hpp"
#include "viewpoint_store/rag/query.hpp"

namespace fs = std::filesystem;
namespace domain = vessa::viewpoint_store::domain;
namespace rag = vessa::viewpoint_store::rag;
using namespace vessa::bench;

namespace {
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

double baseline_ms(const Connection& db, const std::string& table, const std::string& match) {
  const auto start = Clock::now();
  auto statement = check(db.prepare("SELECT rowid, bm25(" + table + ") AS rank FROM " + table + " WHERE " + table +
                                    " MATCH ?1 ORDER BY rank LIMIT 6"),
                         "prepare");
  check(statement.bind(1, match), "bind");
  while (check(statement.step(), "step")) {
  }
  return ms_since(start);
}
}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const auto dir = fs::temp_directory_path() / ("vessa-bench-big-note-" + std::to_string(::getpid()));
  fs::create_directories(dir / "home");
  setenv("HOME", (dir / "home").c_str(), 1);
  const std::string path = (dir / "knowledge.sqlite").string();
  const fs::path root = dir / "vault";
  for (int i = 0; i < 3999; ++i) {
    write_file(root / ("folder" + std::to_string(i % 40)) / ("note" + std::to_string(i) + ".md"),
               "---\ntitle: Note " + std::to_string(i) + "\nvessa_id: n" + std::to_string(i) + "\n---\n# Note " +
                   std::to_string(i) + "\n\nA short note about ridge walks, number " + std::to_string(i) +
                   (i % 100 == 0 ? ", with a heron." : ".") + "\n");
  }
  vessa::testing::write_big_journal_note(root / "big.md", mib << 20);
  auto workspace = check(domain::create_workspace(vessa::viewpoint_store::Database(path), {"Bench", root.string(), {}, {}, {}}), "workspace");
  const auto scan_start = Clock::now();
  check(domain::scan_workspace(vessa::viewpoint_store::Database(path), workspace.id), "scan");
  std::printf("vault of 3,999 notes and one of %zu MiB, scanned in %.1f s; %d rounds a query\n", mib,
              ms_since(scan_start) / 1000, rounds);
  auto db = check(vessa::viewpoint_store::local_connection(path), "open");
  check(db.exec_batch("CREATE VIRTUAL TABLE temp.together USING fts5(content, tokenize='trigram');"
                      "INSERT INTO temp.together (content) SELECT content FROM rag_workspace_files_fts;"
                      "INSERT INTO temp.together (content) SELECT content FROM rag_workspace_pieces_fts"),
        "together");

  // A word of a few notes and some lines of the large note; words of every small note, "ridge" on
  // every line of the large note; a word of every paragraph; a title whose "note" starts as "nothing"
  // does on every line.
  std::printf("  %-14s %12s %12s %14s %8s %14s\n", "query", "ours median", "ours max", "small files", "ratio",
              "one table");
  for (const char* query : {"heron", "ridge walks", "journal", "Note 1234", "ab"}) {
    const std::string match = rag::build_match_query(query);
    std::vector<double> ours, base, together;
    for (int r = 0; r < rounds + 1; ++r) {
      const auto start = Clock::now();
      check(rag::query_local_knowledge_at_with_scope(path, query, 6, {}, {}), "query");
      const double took = ms_since(start);
      const double small = match.empty() ? 0 : baseline_ms(db, "rag_workspace_files_fts", match);
      const double one = match.empty() ? 0 : baseline_ms(db, "together", match);
      if (r == 0) continue;  // the first round reads the pages from disk
      ours.push_back(took);
      base.push_back(small);
      together.push_back(one);
    }
    const std::string quoted = "\"" + std::string(query) + "\"";
    if (match.empty()) {
      std::printf("  %-14s %9.1f ms %9.1f ms\n", quoted.c_str(), median(ours), *std::max_element(ours.begin(), ours.end()));
      continue;
    }
    std::printf("  %-14s %9.1f ms %9.1f ms %11.1f ms %8.1f %11.1f ms\n", quoted.c_str(), median(ours),
                *std::max_element(ours.begin(), ours.end()), median(base), median(ours) / median(base),
                median(together));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
