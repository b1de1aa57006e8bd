// The search index's upkeep with an encoder of real size (BERT-shaped: 6 layers, hidden size 384,
// 12 heads, vocabulary 30,522, sequences of 128, random weights, made by make_bert_model.py), each
// figure beside a baseline measured in the same run:
//   rebuild, cold:  a full rebuild with an empty embedding cache, beside the model alone embedding
//                   the same texts (a session of its own, no cache);
//   rebuild, warm:  the same rebuild again, the cache full, beside the cold one;
//   indexed write:  create_viewpoint / create_annotation in a large library, beside the plain
//                   INSERT of the same row plus the model embedding its text.
// Usage: bench_rag_upkeep [rebuild_items [write_items [distinct_texts]]]   (default 10000 50000 2000)
// The write library repeats `distinct_texts` texts so that building its index takes minutes, not hours.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_library.hpp"
#include "core/sqlite.hpp"
#include "core/ulid.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/library/annotations.hpp"
#include "viewpoint_store/domain/library/viewpoints.hpp"
#include "viewpoint_store/rag/asset_paths.hpp"
#include "viewpoint_store/rag/embedding.hpp"
#include "viewpoint_store/rag/index.hpp"
#include "viewpoint_store/rag/tokenizer.hpp"

namespace fs = std::filesystem;
namespace rag = vessa::viewpoint_store::rag;
namespace domain = vessa::viewpoint_store::domain;
using namespace vessa::bench;

namespace {
}  // namespace

int main(int argc, char** argv) {
  const std::size_t rebuild_items = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  const std::size_t write_items = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 50000;
  const std::size_t distinct = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 2000;
  const auto dir = fs::temp_directory_path() / ("vessa-bench-upkeep-" + std::to_string(::getpid()));
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "model");
  const std::string make = "/usr/bin/python3 '" + (fs::path(__FILE__).parent_path() / "make_bert_model.py").string() +
                           "' '" + (dir / "model").string() + "'";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "make_bert_model.py failed (python3-onnx and python3-numpy are needed)\n");
    return 1;
  }
  setenv("HOME", (dir / "home").c_str(), 1);
  setenv("VESSA_ORT_MODEL_PATH", (dir / "model" / "model.onnx").c_str(), 1);
  setenv("VESSA_ORT_TOKENIZER_PATH", (dir / "model" / "tokenizer.json").c_str(), 1);
  setenv("VESSA_ORT_DYLIB_PATH", (fs::path(VESSA_DEPS_DIR) / "libonnxruntime.so.1").c_str(), 1);
  std::printf("embedder: %s\n", rag::current_embedder_id().c_str());
  if (rag::current_embedder_id() == rag::kHashEmbedder) {
    std::fprintf(stderr, "the generated model did not load\n");
    return 1;
  }
  std::printf("%8s  %-22s %12s %12s %8s\n", "items", "figure", "ours", "baseline", "ratio");
  auto row = [](std::size_t items, const char* figure, double a, double b) {
    std::printf("%8zu  %-22s %10.2fms %10.2fms %8.2fx\n", items, figure, a, b, b > 0 ? a / b : 0.0);
    std::fflush(stdout);
  };

  if (rebuild_items > 0) {
    const auto path = dir / "rebuild.sqlite";
    auto db = check(vessa::viewpoint_store::local_connection(path.string()), "open");
    seed_library(db, rebuild_items);
    // The baseline: the model alone on the same texts, in a session without a cache.
    auto plain = rag::EmbeddingSession::create(rag::runtime_library_path(), rag::embedding_model_path(),
                                               rag::ort_tokenizer_asset());
    plain->set_cache_capacity(0);
    std::vector<std::string> texts;
    {
      auto all = check(db.query_all(
                           "SELECT content FROM viewpoints UNION ALL SELECT selected_text || char(10) || content FROM "
                           "annotations UNION ALL SELECT page_title FROM extension_clips UNION ALL SELECT title FROM "
                           "papers UNION ALL SELECT title FROM books",
                           {}, [](const vessa::core::sqlite::Statement& s) { return s.get_text(0); }),
                       "texts");
      texts = std::move(all);
    }
    auto start = Clock::now();
    (void)plain->embed(texts);
    const double model_only = ms_since(start);
    plain.reset();
    start = Clock::now();
    check(rag::refresh_local_rag_indexes(db), "cold rebuild");
    const double cold = ms_since(start);
    start = Clock::now();
    check(rag::refresh_local_rag_indexes(db), "warm rebuild");
    const double warm = ms_since(start);
    row(rebuild_items, "rebuild, cold", cold, model_only);
    row(rebuild_items, "rebuild, warm cache", warm, cold);
  }

  if (write_items > 0) {
    const auto path = dir / "write.sqlite";
    auto db = check(vessa::viewpoint_store::local_connection(path.string()), "open");
    seed_library(db, write_items, distinct);
    check(rag::refresh_local_rag_indexes(db), "index the write library");
    // The baseline's rows go to a table of their own, so the library stays as the index knows it.
    check(db.execute("CREATE TABLE bench_rows (id TEXT PRIMARY KEY, content TEXT NOT NULL)"), "baseline table");
    std::vector<double> viewpoint_ms, annotation_ms, baseline_ms;
    Generator g;
    for (int i = 0; i < 21; ++i) {
      // Fresh texts, so every write embeds with the model.
      const std::string text = g.words(20, 60) + " note " + std::to_string(i);
      auto start = Clock::now();
      check(domain::create_viewpoint(vessa::viewpoint_store::Database(path.string()), text, false, std::nullopt, std::nullopt, std::nullopt), "viewpoint");
      viewpoint_ms.push_back(ms_since(start));
      const std::string selected = g.words(8, 20) + " quote " + std::to_string(i);
      start = Clock::now();
      check(domain::create_annotation(vessa::viewpoint_store::Database(path.string()), {"PAPER", "p", "b", selected, std::string("note"), std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
            "annotation");
      annotation_ms.push_back(ms_since(start));
      // The baseline: a plain connection inserting the same kind of row, and the model embedding it.
      const std::string other = g.words(20, 60) + " plain " + std::to_string(i);
      start = Clock::now();
      {
        auto plain = check(Connection::open(path), "open plain");
        check(plain.execute("INSERT INTO bench_rows (id, content) VALUES (?1, ?2)", {vessa::core::new_ulid(), other}),
              "insert");
        (void)rag::embed_texts_tagged({other});
      }
      baseline_ms.push_back(ms_since(start));
    }
    row(write_items, "write viewpoint median", median(viewpoint_ms), median(baseline_ms));
    row(write_items, "write annotation median", median(annotation_ms), median(baseline_ms));
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
