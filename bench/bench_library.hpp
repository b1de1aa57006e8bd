/*
 * Fills a database with repeatable made-up rows and gives benchmarks their clock, peak memory
 * reading and error exit. seed_library() draws its texts from a Generator with a fixed seed and
 * inserts them in one transaction. Failures pass through check(), which prints the message and
 * ends the process, so callers need no error paths. For the memory figures, reset first, run the
 * work, then read the peak; both steps rely on Linux's /proc.
 */
#pragma once
// The library the search benchmarks run on: five item kinds in equal shares, texts drawn from a fixed
// word list, and the small helpers the benchmarks share.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/sqlite.hpp"

namespace vessa::bench {
using vessa::core::sqlite::Connection;

using Clock = std::chrono::steady_clock;
// The middle of a run of timings (the upper one of an even count).
inline double median(std::vector<double> v) {
  // Sorts its own copy, so the caller's timings keep their order. The list must hold at least one
  // value; {4, 1, 3, 2} gives index 2 of the sorted list, which is 3.
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Peak resident memory since the last reset, in MiB (the kernel's high-water mark).
inline void reset_peak_memory() {
  // Writing 5 sets the high-water mark back to the memory resident now, so what the process
  // already holds still counts in the next peak.
  std::ofstream("/proc/self/clear_refs") << "5";
}
inline double peak_memory_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The kernel gives the figure in kB after the label; atof skips the blanks and stops at the
  // unit, so "VmHWM: 204800 kB" gives 200.
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  // Reached when the status file or its VmHWM line is absent; 0 then means "not measured".
  return 0;
}

inline void check(const vessa::core::Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().c_str());
    std::exit(1);
  }
}
// The same exit for calls that return a value; on success the value is moved out, so move-only
// results such as connections can pass through.
template <class T>
T check(vessa::core::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// Words are picked by position, so adding, removing or reordering entries changes every seeded
// text and makes new figures hard to compare with old ones.
const char* kWords[] = {
    "transformer", "attention", "embedding", "knowledge", "hub", "local-first", "paper", "book", "annotation",
    "viewpoint", "flashcard", "memory", "graph", "neural", "network", "sourdough", "fermentation", "bread",
    "climate", "policy", "carbon", "rust", "memory-safety", "compiler", "quantum", "error", "correction",
    "garden", "urban", "soil", "reading", "notes", "research", "method", "results", "evidence", "history",
    "economics", "market", "language", "model", "retrieval", "search", "index", "vector", "hybrid", "ranking",
    "论文", "批注", "高亮", "本地优先", "知识中枢", "闪卡", "图书", "方法", "实验", "结论", "记忆", "学习",
    "spaced", "repetition", "review", "archive", "capture", "clip", "highlight", "chapter", "author", "theory",
};
constexpr std::size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

struct Generator {
  std::mt19937 rng{20261221};
  std::string words(int min, int max) {
    // Both bounds are included; a minimum of 0 can give an empty string.
    int n = std::uniform_int_distribution<int>(min, max)(rng);
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i) out += ' ';
      out += kWords[std::uniform_int_distribution<std::size_t>(0, kWordCount - 1)(rng)];
    }
    return out;
  }
};

// The same five item kinds in equal shares.
// With a pool, item i has the texts of item i % pool (ids stay distinct), so a large library can be
// embedded by a real model in reasonable time: its cache embeds each text once.
inline void seed_library(const Connection& db, std::size_t items, std::size_t pool = 0) {
  Generator g;
  // One transaction for all rows, so SQLite does not have to commit after each insert.
  check(db.execute("BEGIN"), "begin");
  for (std::size_t i = 0; i < items; ++i) {
    const std::string id = "item-" + std::to_string(i);
    const std::size_t i_text = pool ? i % pool : i;
    // Restarting the generator from the text number makes the texts depend on that number alone,
    // not on the items before. Use a pool that is a multiple of 5, so both items are of one kind:
    // with 10, items 3 and 13 are both papers with equal texts.
    if (pool) g.rng.seed(static_cast<unsigned>(20261221 + i_text));
    const std::string url_id = "item-" + std::to_string(i_text);
    const std::string stamp = "2026-01-01T00:00:" + std::to_string(i % 60) + "Z";
    // The kinds take turns: 12 items give three viewpoints, three annotations and two of each
    // other kind.
    switch (i % 5) {
      case 0:
        // The braces evaluate their entries from left to right, so the order of the g.words()
        // calls in a row is fixed and belongs to the repeatable result.
        check(db.execute("INSERT INTO viewpoints (id, content, source_type, source_id, created_at, updated_at, "
                         "sync_status, version_hash) VALUES (?1, ?2, 'PAPER', ?3, ?4, ?4, 'PENDING_PUSH', 'v')",
                         {id, g.words(20, 60), "p:" + std::to_string(i_text), stamp}),
              "viewpoint");
        break;
      case 1:
        check(db.execute("INSERT INTO annotations (id, target_type, target_id, block_id, selected_text, content, type, "
                         "author_name, created_at, updated_at, sync_status, version_hash) VALUES (?1, 'PAPER', 'p', "
                         "'b', ?2, ?3, 'highlight', 'me', ?4, ?4, 'PENDING_PUSH', 'v')",
                         {id, g.words(8, 20), g.words(10, 30), stamp}),
              "annotation");
        break;
      case 2:
        check(db.execute("INSERT INTO extension_clips (id, extension_id, page_title, selected_text, note, url, "
                         "created_at, updated_at, sync_status, version_hash) VALUES (?1, 'ext', ?2, ?3, ?4, ?5, ?6, "
                         "?6, 'PENDING_PUSH', 'v')",
                         {id, g.words(3, 8), g.words(10, 40), g.words(0, 10), "https://clip.example/" + url_id, stamp}),
              "clip");
        break;
      case 3:
        check(db.execute("INSERT INTO papers (id, title, authors_json, arxiv_id, source_url, abstract_text, created_at, "
                         "updated_at, sync_status, version_hash) VALUES (?1, ?2, '[\"A. Author\"]', ?3, ?4, ?5, ?6, "
                         "?6, 'PENDING_PUSH', 'v')",
                         {id, g.words(4, 10), "2401." + std::to_string(i_text), "https://arxiv.org/abs/" + url_id,
                          g.words(60, 150), stamp}),
              "paper");
        break;
      default:
        check(db.execute("INSERT INTO books (id, title, author_string, isbn, source_url, created_at, updated_at, "
                         "sync_status, version_hash) VALUES (?1, ?2, 'Some Author', '978', ?3, ?4, ?4, "
                         "'PENDING_PUSH', 'v')",
                         {id, g.words(2, 6), "https://books.example/" + url_id, stamp}),
              "book");
    }
  }
  check(db.execute("COMMIT"), "commit");
}


}  // namespace vessa::bench
