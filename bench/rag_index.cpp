// Rebuild and query cost of the local search index at 1,000 / 10,000 / 50,000 mixed library items,
// each beside a baseline of plain SQLite work on the same texts in the same run:
//   rebuild baseline: one transaction inserting the same rows into the same FTS5 tables and the same
//                     vectors (precomputed) into a vec0 table;
//   query baseline:   one FTS5 MATCH per source plus one k-nearest query with a precomputed vector;
//                     its queries alternate with ours.
// Embeddings are the hash embeddings (HOME points at an empty folder, so no model is found).
// Usage: bench_rag_index [sizes...]   (default 1000 10000 50000)
//        bench_rag_index --answers ITEMS LIMIT   (prints every answer instead of timing, for diffs)
//        bench_rag_index --per-query ITEMS       (our median time of each query, to see which dominates)
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/rag/embedding.hpp"
#include "viewpoint_store/rag/index.hpp"
#include "viewpoint_store/rag/query.hpp"
#include "viewpoint_store/rag/vector_table.hpp"
#include "bench_library.hpp"

namespace fs = std::filesystem;
using vessa::core::sqlite::Connection;
namespace rag = vessa::viewpoint_store::rag;

namespace {
using namespace vessa::bench;

const char* kQueries[] = {
    "transformer attention", "local-first knowledge hub", "sourdough fermentation", "批注 高亮",
    "graph neural network",  "spaced repetition flashcard", "climate policy carbon", "rust compiler",
    "bread",                 "论文 方法",                    "quantum error correction", "urban garden soil",
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t index = static_cast<std::size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(index, v.size() - 1)];
}

struct Figures {
  double rebuild_ms = 0, peak_mib = 0, query_median_ms = 0, query_p95_ms = 0;
};

// Our side of the rebuild: the full rebuild, as the command runs it.
Figures measure_our_rebuild(const fs::path& db_path) {
  Figures f;
  auto db = check(vessa::viewpoint_store::local_connection(db_path.string()), "open");
  reset_peak_memory();
  auto start = Clock::now();
  check(rag::refresh_local_rag_indexes(db), "rebuild");
  f.rebuild_ms = ms_since(start);
  f.peak_mib = peak_memory_mib();
  return f;
}

// Our hybrid query, as the command runs it.
void our_query(const fs::path& db_path, const char* q) {
  check(rag::query_local_knowledge_at_with_scope(db_path, q, 6, std::nullopt, std::nullopt), "query");
}

// The baseline: the same rows into the same FTS5 tables and the same vectors into vec0, in one
// transaction; queries as one MATCH per source and one k-nearest query.
Figures measure_baseline_rebuild(const fs::path& source_path, const fs::path& db_path, Connection& out) {
  Figures f;
  auto source = check(vessa::viewpoint_store::local_connection(source_path.string()), "open source");
  // Inputs prepared outside the timing: the indexed texts and their vectors.
  struct Row {
    std::string table, content, id;
  };
  std::vector<Row> rows;
  const std::pair<const char*, const char*> selects[] = {
      {"rag_viewpoints_fts", "SELECT content, id FROM viewpoints"},
      {"rag_annotations_fts", "SELECT TRIM(selected_text || ' ' || content), id FROM annotations"},
      {"rag_clips_fts", "SELECT TRIM(COALESCE(page_title, '') || ' ' || COALESCE(selected_text, '') || ' ' || "
                        "COALESCE(note, '') || ' ' || COALESCE(url, '')), id FROM extension_clips"},
      {"rag_papers_fts", "SELECT TRIM(COALESCE(title, '') || ' ' || COALESCE(abstract_text, '')), id FROM papers"},
      {"rag_books_fts", "SELECT TRIM(title || ' ' || source_url), id FROM books"},
  };
  for (const auto& [table, sql] : selects) {
    auto found = check(source.query_all(sql, {}, [&](const vessa::core::sqlite::Statement& s) -> vessa::core::Result<Row> {
      return Row{table, s.get_text(0).value_or(""), s.get_text(1).value_or("")};
    }), "read");
    rows.insert(rows.end(), found.begin(), found.end());
  }
  std::vector<std::string> texts;
  for (const auto& r : rows) texts.push_back(r.content);
  auto vectors = rag::embed_texts_for_local_rag(texts);
  std::vector<vessa::core::sqlite::Blob> blobs;
  for (const auto& v : vectors) blobs.push_back(rag::float32_blob(v));

  auto db = check(vessa::viewpoint_store::local_connection(db_path.string()), "open baseline");
  check(db.load_extension(fs::path(VESSA_DEPS_DIR) / "vec0.so"), "load vec0");
  check(db.execute("CREATE VIRTUAL TABLE baseline_vec USING vec0(embedding float[384])"), "create vec");
  reset_peak_memory();
  auto start = Clock::now();
  check(db.execute("BEGIN IMMEDIATE"), "begin");
  for (const auto& table : {"rag_viewpoints_fts", "rag_annotations_fts", "rag_clips_fts", "rag_papers_fts", "rag_books_fts"}) {
    auto insert = check(db.prepare(std::string("INSERT INTO ") + table + " (content, " +
                                   (std::string(table) == "rag_viewpoints_fts" ? "viewpoint_id" :
                                    std::string(table) == "rag_annotations_fts" ? "annotation_id" :
                                    std::string(table) == "rag_clips_fts" ? "clip_id" :
                                    std::string(table) == "rag_papers_fts" ? "paper_id" : "book_id") +
                                   ") VALUES (?1, ?2)"),
                        "prepare fts");
    for (const auto& r : rows) {
      if (r.table != table) continue;
      check(insert.bind_all({r.content, r.id}), "bind");
      check(insert.step(), "insert fts");
      check(insert.reset(), "reset");
    }
  }
  auto insert_vec = check(db.prepare("INSERT INTO baseline_vec (rowid, embedding) VALUES (?1, ?2)"), "prepare vec");
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    check(insert_vec.bind_all({static_cast<std::int64_t>(i + 1), blobs[i]}), "bind vec");
    check(insert_vec.step(), "insert vec");
    check(insert_vec.reset(), "reset vec");
  }
  check(db.execute("COMMIT"), "commit");
  f.rebuild_ms = ms_since(start);
  f.peak_mib = peak_memory_mib();
  out = std::move(db);
  return f;
}

void baseline_query(const Connection& db, std::size_t qi, const std::vector<float>& query_vector) {
  const std::string match = rag::build_match_query(kQueries[qi]);
  const auto short_terms = rag::full_text_terms(kQueries[qi]).short_terms;
  for (const auto& table : {"rag_viewpoints_fts", "rag_annotations_fts", "rag_clips_fts", "rag_papers_fts",
                            "rag_books_fts", "rag_workspace_files_fts"}) {
    if (!match.empty()) {
      auto s = check(db.prepare(std::string("SELECT rowid, snippet(") + table + ", 0, '[', ']', '…', 18), bm25(" +
                                table + ") AS rank FROM " + table + " WHERE " + table +
                                " MATCH ?1 ORDER BY rank LIMIT 6"),
                     "prepare match");
      check(s.bind(1, match), "bind match");
      while (check(s.step(), "match")) {
      }
    }
    // Terms too short for trigrams: the plain substring scan they need.
    for (const auto& term : short_terms) {
      auto s = check(db.prepare(std::string("SELECT rowid, content FROM ") + table + " WHERE content LIKE ?1"),
                     "prepare like");
      check(s.bind(1, "%" + term + "%"), "bind like");
      while (check(s.step(), "like")) {
      }
    }
  }
  auto knn = check(db.prepare("SELECT rowid, distance FROM baseline_vec WHERE embedding MATCH ?1 AND k = 6"), "knn");
  check(knn.bind(1, rag::float32_blob(query_vector)), "bind knn");
  while (check(knn.step(), "knn step")) {
  }
}

// Both sides' queries, one after the other for each query of each round, so that a change in the
// machine's speed during the run weighs on both alike.
void measure_queries(const fs::path& ours_path, const Connection& baseline, Figures& ours, Figures& base) {
  std::vector<std::vector<float>> query_vectors;
  for (const char* q : kQueries) query_vectors.push_back(rag::embed_texts_for_local_rag({q}).front());
  std::vector<double> our_samples, base_samples;
  for (int round = 0; round < 5; ++round)
    for (std::size_t qi = 0; qi < std::size(kQueries); ++qi) {
      auto t = Clock::now();
      our_query(ours_path, kQueries[qi]);
      our_samples.push_back(ms_since(t));
      t = Clock::now();
      baseline_query(baseline, qi, query_vectors[qi]);
      base_samples.push_back(ms_since(t));
    }
  ours.query_median_ms = percentile(our_samples, 0.5);
  ours.query_p95_ms = percentile(our_samples, 0.95);
  base.query_median_ms = percentile(base_samples, 0.5);
  base.query_p95_ms = percentile(base_samples, 0.95);
}

// Beside the timed queries, the answer check also asks queries mixing short and long terms, a short
// term alone, and terms nothing holds, so every path of the full-text search is compared.
const char* kExtraAnswerQueries[] = {
    "ai rust compiler", "高亮", "zz", "no-such-word-anywhere", "bread 方法 soil", "\"quoted\" memory",
    "ab cd", "carbon", "transformer attention embedding knowledge hub paper book annotation",
};

// Every field of every answer to the benchmark's queries, one hit a line, so two builds can be
// compared by diff.
void print_answers(const fs::path& db_path, std::size_t limit) {
  auto text = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
  std::vector<const char*> queries(std::begin(kQueries), std::end(kQueries));
  queries.insert(queries.end(), std::begin(kExtraAnswerQueries), std::end(kExtraAnswerQueries));
  for (const char* q : queries) {
    auto hits = check(rag::query_local_knowledge_at_with_scope(db_path, q, limit, std::nullopt, std::nullopt), "query");
    std::printf("query %s\n", q);
    for (const auto& h : hits)
      std::printf("%s\t%s\t%.17g\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", h.kind.c_str(), h.id.c_str(),
                  h.score, h.title.c_str(), h.snippet.c_str(), h.citation.c_str(), text(h.source_type).c_str(),
                  text(h.source_id).c_str(), text(h.target_id).c_str(), text(h.block_id).c_str(),
                  text(h.workspace_id).c_str(), text(h.relative_path).c_str(), text(h.file_kind).c_str(),
                  h.updated_at.c_str());
  }
}

// Our median of each timed query, slowest first.
void print_per_query(const fs::path& db_path) {
  std::vector<std::pair<double, const char*>> medians;
  for (const char* q : kQueries) {
    std::vector<double> samples;
    for (int round = 0; round < 7; ++round) {
      auto t = Clock::now();
      check(rag::query_local_knowledge_at_with_scope(db_path, q, 6, std::nullopt, std::nullopt), "query");
      samples.push_back(ms_since(t));
    }
    medians.emplace_back(percentile(samples, 0.5), q);
  }
  std::sort(medians.rbegin(), medians.rend());
  for (const auto& [ms, q] : medians) std::printf("%10.2f ms  %s\n", ms, q);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  const bool answers = argc == 4 && std::string(argv[1]) == "--answers";
  const bool per_query = argc == 3 && std::string(argv[1]) == "--per-query";
  for (int i = answers || per_query ? 2 : 1; i < (answers || per_query ? 3 : argc); ++i) sizes.push_back(static_cast<std::size_t>(std::atol(argv[i])));
  if (sizes.empty()) sizes = {1000, 10000, 50000};
  const auto dir = fs::temp_directory_path() / ("vessa-bench-rag-" + std::to_string(::getpid()));
  fs::create_directories(dir / "home");
  setenv("HOME", (dir / "home").c_str(), 1);
  for (const char* name : {"VESSA_ORT_MODEL_PATH", "ORT_MODEL_PATH", "VESSA_ORT_TOKENIZER_PATH", "ORT_TOKENIZER_PATH"})
    unsetenv(name);
  std::printf("embedder: %s\n", rag::current_embedder_id().c_str());
  if (!answers && !per_query) std::printf("%8s  %-22s %12s %12s %8s\n", "items", "figure", "ours", "baseline", "ratio");
  for (std::size_t items : sizes) {
    const auto ours_path = dir / ("ours-" + std::to_string(items) + ".sqlite");
    const auto base_path = dir / ("base-" + std::to_string(items) + ".sqlite");
    {
      auto db = check(vessa::viewpoint_store::local_connection(ours_path.string()), "open");
      seed_library(db, items);
    }
    if (answers) {
      check(rag::refresh_local_rag_indexes(check(vessa::viewpoint_store::local_connection(ours_path.string()), "open")),
            "rebuild");
      print_answers(ours_path, static_cast<std::size_t>(std::atol(argv[3])));
      continue;
    }
    if (per_query) {
      check(rag::refresh_local_rag_indexes(check(vessa::viewpoint_store::local_connection(ours_path.string()), "open")),
            "rebuild");
      print_per_query(ours_path);
      continue;
    }
    Figures ours = measure_our_rebuild(ours_path);
    Connection baseline;
    Figures base = measure_baseline_rebuild(ours_path, base_path, baseline);
    measure_queries(ours_path, baseline, ours, base);
    auto row = [&](const char* figure, double a, double b, const char* unit) {
      std::printf("%8zu  %-22s %10.2f%-2s %10.2f%-2s %8.2fx\n", items, figure, a, unit, b, unit, b > 0 ? a / b : 0.0);
    };
    row("rebuild", ours.rebuild_ms, base.rebuild_ms, "ms");
    row("rebuild peak memory", ours.peak_mib, base.peak_mib, "Mi");
    row("query median", ours.query_median_ms, base.query_median_ms, "ms");
    row("query p95", ours.query_p95_ms, base.query_p95_ms, "ms");
    std::fflush(stdout);
  }
  std::error_code ignored;
  if (std::getenv("VESSA_BENCH_KEEP")) {
    std::printf("kept %s\n", dir.c_str());  // for looking into the libraries afterwards
  } else {
    fs::remove_all(dir, ignored);
  }
  return 0;
}
