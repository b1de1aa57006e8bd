// A vault of 4,000 notes, one of them 200 MB, scanned and rescanned (after a line is appended to the
// big note) on one thread while another makes user writes through the domain functions (annotations
// and research tasks) and a third searches: no write may fail, and no search or write may wait long
// for the scans' writes. The figures are printed; the bounds asserted are ten times the targets during
// the scans (three times for a search alone), so a loaded machine does not fail the test.
//   VESSA_BIG_NOTE_MB  the big note's size (default 200)
// It runs under its own label (`ctest -L soak`): the first scan alone indexes the 200 MB.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../../support/temp_dir.hpp"
#include "../../../support/workspace_fixtures.hpp"
#include "viewpoint_store/domain/library/annotations.hpp"
#include "viewpoint_store/domain/research/research_bridge.hpp"
#include "viewpoint_store/domain/workspaces/workspaces.hpp"
#include "viewpoint_store/rag/query.hpp"

namespace fs = std::filesystem;
namespace domain = vessa::viewpoint_store::domain;
using vessa::viewpoint_store::Database;
using Clock = std::chrono::steady_clock;
using vessa::testing::TempDir;
using vessa::testing::write_text;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::size_t big_note_bytes() {
  const char* text = std::getenv("VESSA_BIG_NOTE_MB");
  const long mb = text ? std::strtol(text, nullptr, 10) : 0;
  return static_cast<std::size_t>(mb > 0 ? mb : 200) * 1024 * 1024;
}

struct Timings {
  std::mutex mutex;
  std::vector<double> values;
  std::vector<std::string> failures;
  void add(double ms) {
    std::lock_guard lock(mutex);
    values.push_back(ms);
  }
  void fail(std::string why) {
    std::lock_guard lock(mutex);
    failures.push_back(std::move(why));
  }
  double max() {
    std::lock_guard lock(mutex);
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  }
  double percentile(double p) {
    std::lock_guard lock(mutex);
    if (values.empty()) return 0;
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
  }
};

TEST(BigNoteSoak, ScansOfA200MegabyteNoteNeverLockOutUserWrites) {
  TempDir dir;
  const std::string db = (dir / "knowledge.sqlite").string();
  const fs::path root = dir / "vault";
  fs::create_directories(root);
  for (int i = 0; i < 3999; ++i) {
    write_text(root / ("folder" + std::to_string(i % 40)) / ("note" + std::to_string(i) + ".md"),
                "---\ntitle: Note " + std::to_string(i) + "\nvessa_id: n" + std::to_string(i) + "\n---\n# Note " +
                    std::to_string(i) + "\n\nA short note about ridge walks, number " + std::to_string(i) +
                    (i % 100 == 0 ? ", with a heron." : ".") + "\n");
  }
  const std::size_t bytes = big_note_bytes();
  vessa::testing::write_big_journal_note(root / "big.md", bytes);
  auto workspace = domain::create_workspace(Database(db), {"Soak", root.string(), {}, {}, {}});
  ASSERT_TRUE(workspace) << workspace.error();
  const std::string workspace_id = workspace->id;

  Timings writes, searches, scans, first_writes;
  std::atomic<bool> done{false};
  std::atomic<int> written{0};

  auto annotate = [&](const std::string& note) {
    return domain::create_annotation(vessa::viewpoint_store::Database(db), {.target_type = "WORKSPACE_FILE",
                                                    .target_id = "target",
                                                    .block_id = "w1",
                                                    .selected_text = "ridge",
                                                    .note = note});
  };
  std::thread writer([&] {
    for (int n = 0; !done.load(); ++n) {
      const auto started = Clock::now();
      std::string failure;
      if (n % 2 == 0) {
        auto made = annotate("soak annotation " + std::to_string(n));
        if (!made) failure = "annotation: " + made.error().text();
      } else {
        domain::workspace_research::DesktopWorkspaceResearchTaskInput input;
        input.workspace_id = workspace_id;
        input.task_kind = "manual";
        input.title = "soak task " + std::to_string(n);
        auto made = domain::workspace_research::create_workspace_research_task(Database(db), std::move(input), "user");
        if (!made) failure = "task: " + made.error().text();
      }
      writes.add(ms_since(started));
      if (failure.empty()) {
        written.fetch_add(1);
      } else {
        writes.fail(failure);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // A word of a few notes and of some of the big note's pieces; words of every small note, whose
  // letters the big note has on every line; a word of every paragraph of the big note; and a title of
  // one small note, whose word "note" starts as "nothing" does on every line of the big note.
  const char* queries[] = {"heron", "ridge walks", "journal", "Note 1234"};
  Timings by_query[4];
  std::thread searcher([&] {
    for (int n = 0; !done.load(); ++n) {
      const auto started = Clock::now();
      auto hits = vessa::viewpoint_store::rag::query_local_knowledge_at_with_scope(db, queries[n % 4], 6, {}, {});
      searches.add(ms_since(started));
      by_query[n % 4].add(ms_since(started));
      if (!hits) searches.fail(std::string(queries[n % 4]) + ": " + hits.error().text());
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });

  // The first scan, a rescan after a line is appended to the big note, and an unchanged rescan; each
  // followed at once by an annotation.
  const char* names[] = {"first scan", "rescan after an edit of the big note", "unchanged rescan"};
  for (int round = 0; round < 3; ++round) {
    if (round == 1) {
      std::ofstream out(root / "big.md", std::ios::binary | std::ios::app);
      out << "An appended line: the heron came back.\n";
    }
    const auto started = Clock::now();
    auto scanned = domain::scan_workspace(Database(db), workspace_id);
    scans.add(ms_since(started));
    if (!scanned) scans.fail(std::string(names[round]) + ": " + scanned.error().text());
    const auto annotated = Clock::now();
    auto made = annotate("first after the " + std::string(names[round]));
    first_writes.add(ms_since(annotated));
    if (!made) first_writes.fail(made.error().text());
    std::printf("[ soak ] %s: %.0f ms; first annotation after it: %.1f ms\n", names[round], scans.values.back(),
                first_writes.values.back());
  }
  done.store(true);
  writer.join();
  searcher.join();

  std::printf("[ soak ] big note %zu MB, %d user writes: longest %.1f ms, p99 %.1f ms\n", bytes >> 20, written.load(),
              writes.max(), writes.percentile(0.99));
  std::printf("[ soak ] %zu searches: longest %.1f ms, p99 %.1f ms, median %.1f ms\n", searches.values.size(),
              searches.max(), searches.percentile(0.99), searches.percentile(0.5));
  for (int q = 0; q < 4; ++q) {
    std::printf("[ soak ]   \"%s\": longest %.1f ms, median %.1f ms\n", queries[q], by_query[q].max(),
                by_query[q].percentile(0.5));
  }
  // The same searches once more with nothing else running.
  double alone[4] = {};
  for (int q = 0; q < 4; ++q) {
    const auto started = Clock::now();
    auto hits = vessa::viewpoint_store::rag::query_local_knowledge_at_with_scope(db, queries[q], 6, {}, {});
    alone[q] = ms_since(started);
    std::printf("[ soak ]   \"%s\" alone: %.1f ms%s\n", queries[q], alone[q], hits ? "" : " (failed)");
  }
  for (auto* timings : {&scans, &writes, &first_writes, &searches}) {
    EXPECT_TRUE(timings->failures.empty()) << timings->failures.size() << " failed, first: " << timings->failures.front();
  }
  EXPECT_GT(written.load(), 0);
  // Ten times the targets (100 ms each) while the scans write; a search alone reads a few of the big
  // note's pieces whatever its size, bounded at three times the target.
  EXPECT_LT(first_writes.max(), 1000.0);
  for (int q = 0; q < 4; ++q) {
    EXPECT_LT(by_query[q].max(), 1000.0) << queries[q];
    EXPECT_LT(alone[q], 300.0) << queries[q];
  }

  // The edit is found, and the big note is one hit (among the annotations the embeddings rank).
  auto hits = vessa::viewpoint_store::rag::query_local_knowledge_at_with_scope(db, "appended", 100000, {}, workspace_id);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(std::count_if(hits->begin(), hits->end(), [](const auto& hit) { return hit.relative_path == "big.md"; }),
            1);
}

}  // namespace
