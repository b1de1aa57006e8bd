// The search commands through the program's own dispatcher, in a process of their own (vessa-invoke),
// so the process-wide embedding session and tokenizer asset start fresh for each case.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "rag_fixture.hpp"
#include "viewpoint_store/rag/hash_embedding.hpp"
#include "viewpoint_store/rag/tokenizer.hpp"

using namespace vessa;
using vessa::test::rag::DatabaseTest;
namespace fs = std::filesystem;

namespace {

// The defaults show how far a call came: exit_code stays -1 if the program could not be run, and
// answer stays null if its output was not JSON. The raw output is kept for failure messages and
// for checks on key order.
struct Invoked {
  int exit_code = -1;
  core::Json answer;
  std::string raw;
};

// Every invoke is a new process, so nothing but the files in the test's folder, above all the
// database at db_path_, carries over from one call to the next.
class CommandsTest : public DatabaseTest {
 protected:
  // Runs one command with its arguments as compact JSON and parses what it prints. A non-zero exit
  // is not a failure here, as some tests expect one; output that is not JSON is, because commands
  // that fail answer in JSON too.
  Invoked invoke(const std::string& command, const core::Json& args,
                 std::vector<std::pair<std::string, std::string>> env = {},
                 const fs::path& program = fs::path(VESSA_BINARY_DIR) / "vessa-invoke") {
    core::process::Options options;
    options.cwd = dir_.path();
    // Each setting that could point to a model, tokenizer, extension or runtime gets a value from
    // the test, so that the environment of the machine does not decide which engine is used.
    options.set_env = {{"HOME", (dir_ / "home").string()}, {"VESSA_ORT_MODEL_PATH", ""}, {"ORT_MODEL_PATH", ""},
                       {"VESSA_ORT_TOKENIZER_PATH", ""}, {"ORT_TOKENIZER_PATH", ""}, {"VESSA_SQLITE_VEC_PATH", ""},
                       {"SQLITE_VEC_PATH", ""}, {"VESSA_ORT_DYLIB_PATH", ""}, {"ORT_DYLIB_PATH", ""}};
    for (auto& e : env) {
      auto same = [&](const auto& existing) { return existing.first == e.first; };
      // A variable given by the test replaces the default of the same name instead of standing
      // beside it. The erase must come before the move below, since the comparison still reads
      // e.first.
      std::erase_if(options.set_env, same);
      options.set_env.push_back(std::move(e));
    }
    options.timeout = std::chrono::seconds(120);
    auto run = core::process::run({program.string(), command, core::json::write_compact(args)}, options);
    EXPECT_TRUE(run) << run.error();
    Invoked out;
    // ASSERT macros need a function that returns void, so after the EXPECT above this return is
    // what keeps a failed run from being read.
    if (!run) return out;
    out.exit_code = run->exit_code;
    out.raw = run->out;
    auto parsed = core::json::parse(core::text::trim(run->out));
    EXPECT_TRUE(parsed) << run->out << run->err;
    if (parsed) out.answer = *parsed;
    return out;
  }
  // Stores one item of each kind, with "attention" in several of them so that one query has hits
  // to rank. The workspace file needs both its row and the real file on disk under the same
  // relative path.
  void seed() {
    add_viewpoint("v1", "Transformers weigh every token with attention", "PAPER", "p1:b2", "2026-03-01");
    add_annotation("a1", "PAPER", "p1", "b2", "attention heads", "they specialise");
    add_clip("c1", "ext-1", "Local-first hub", "keep notes on your own disk", std::nullopt, "https://c.example");
    add_paper("p1", "Attention Is All You Need", "[\"Vaswani\"]", "1706.03762", std::nullopt,
              "https://arxiv.org/abs/1706.03762", "Sequence transduction with attention");
    add_book("k1", "Bread", "Baker", std::nullopt, "https://books.example/bread");
    add_capture("art1");
    add_workspace("ws1", true);
    test::rag::write_text(dir_ / "ws1" / "attention.md", "# Notes on attention\n");
    add_workspace_file("f1", "ws1", "attention.md", "markdown", "Attention notes");
  }
};

TEST_F(CommandsTest, RebuildAnswersTheStatusOfTheNewIndex) {
  seed();
  auto out = invoke("rebuild_rag_index", {{"dbPath", db_path_}});
  ASSERT_EQ(out.exit_code, 0) << out.raw;
  const auto& s = out.answer;
  EXPECT_EQ(s["engine"], "sqlite-vec");
  EXPECT_EQ(s["sourceCount"], 7);  // five items, one capture, one workspace file
  // Only the viewpoint, annotation, clip, paper and book get a vector. The capture and the
  // workspace file count as sources alone.
  EXPECT_EQ(s["vectorCount"], 5);
  EXPECT_EQ(s["embeddingDim"], 384);
  // The capture and the workspace file are both counted under articles, which makes 1+1+1+1+1+2 =
  // 7, the source count above.
  EXPECT_EQ(s["sourceBreakdown"], core::Json::parse(
                                      R"({"viewpoints":1,"annotations":1,"clips":1,"papers":1,"books":1,"articles":2})"));
  EXPECT_TRUE(s["rebuildDurationMs"].is_number_unsigned());
  EXPECT_TRUE(s["indexedAt"].is_string());
  // Keys in their fixed order.
  EXPECT_EQ(out.raw.find("{\"engine\":"), 0u) << out.raw;
  // Order is checked on the raw text because the lookups by key above would pass in any order.
  EXPECT_LT(out.raw.find("\"rebuildDurationMs\""), out.raw.find("\"indexedAt\""));

  auto status = invoke("rag_index_status", {{"dbPath", db_path_}});
  ASSERT_EQ(status.exit_code, 0) << status.raw;
  EXPECT_EQ(status.answer["vectorCount"], 5);
  EXPECT_EQ(status.answer["indexedAt"], s["indexedAt"]);  // nothing rebuilt
}

TEST_F(CommandsTest, QueryAnswersRankedMergedHits) {
  seed();
  auto out = invoke("query_local_knowledge",
                    {{"query", "attention"}, {"dbPath", db_path_}, {"limit", 4}, {"scope", "current-workspace"}});
  ASSERT_EQ(out.exit_code, 0) << out.raw;
  ASSERT_TRUE(out.answer.is_array());
  ASSERT_EQ(out.answer.size(), 4u);
  // Starts above any real score so that the first hit passes; from then on no score may exceed the
  // one before it.
  double previous = 1e300;
  for (const auto& hit : out.answer) {
    EXPECT_LE(hit["score"].get<double>(), previous);
    previous = hit["score"].get<double>();
  }
  // Cutting at the first closing brace gives the whole first hit only because a hit is a flat
  // object and no seeded text contains a brace.
  const std::string first_hit = out.raw.substr(0, out.raw.find('}') + 1);
  std::size_t at = 0;
  for (const char* key : {"id", "kind", "title", "snippet", "citation", "sourceType", "sourceId", "targetId", "blockId",
                          "workspaceId", "relativePath", "fileKind", "score", "updatedAt"}) {
    // Each search starts where the previous key was found, so a key that is present but out of
    // order fails as well.
    auto found = first_hit.find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " in " << first_hit;
    at = found;
  }
  // The limit of 50 is far above the seven seeded sources, so the workspace file cannot be cut off
  // by its rank.
  auto all = invoke("query_local_knowledge", {{"query", "attention"}, {"dbPath", db_path_}, {"limit", 50}});
  ASSERT_EQ(all.exit_code, 0);
  bool saw_file = false;
  for (const auto& hit : all.answer) {
    if (hit["kind"] != "WORKSPACE_FILE") continue;
    saw_file = true;
    EXPECT_EQ(hit["citation"], "Workspace \xC2\xB7 attention.md");
    EXPECT_EQ(hit["fileKind"], "markdown");
    EXPECT_EQ(hit["workspaceId"], "ws1");
  }
  // Without this check the loop would pass even if no workspace file came back.
  EXPECT_TRUE(saw_file);

  // A command that fails exits with 1 and prints its message as a JSON string, which is why it can
  // be compared as an answer.
  auto missing = invoke("query_local_knowledge", {{"dbPath", db_path_}});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.answer, "invalid args `query` for command `query_local_knowledge`: command query_local_knowledge "
                            "missing required key query");
  // Punctuation is ordinary text, never full-text syntax.
  auto punctuated = invoke("query_local_knowledge", {{"query", "attention (heads*"}, {"dbPath", db_path_}});
  ASSERT_EQ(punctuated.exit_code, 0) << punctuated.raw;
  EXPECT_FALSE(punctuated.answer.empty());
}

TEST_F(CommandsTest, EmbedTextsHashesWithoutAModel) {
  auto out = invoke("embed_texts", {{"texts", {"  attention heads ", "", "   "}}});
  ASSERT_EQ(out.exit_code, 0) << out.raw;
  // Three texts give one vector: blank texts are dropped, so positions in the answer need not
  // match positions in the input. The remaining text is trimmed before it is hashed, as the
  // expected vector shows.
  ASSERT_EQ(out.answer.size(), 1u);
  const auto expected = viewpoint_store::rag::build_embedding_vector("attention heads", nullptr);
  ASSERT_EQ(out.answer[0].size(), 384u);
  for (std::size_t i = 0; i < 384; ++i) EXPECT_EQ(out.answer[0][i].get<float>(), expected[i]) << i;
}

TEST_F(CommandsTest, EmbedTextsUsesTheModelWhenOneIsFound) {
  auto tokenizer = dir_ / "tokenizer.json";
  test::rag::write_text(tokenizer, R"({"semanticConcepts": [], "maxLength": 6, "vocab": {"alpha": 2, "beta": 3}})");
  auto out = invoke("embed_texts", {{"texts", {"alpha beta"}}},
                    {{"VESSA_ORT_MODEL_PATH", test::rag::embedding_model("tok384.onnx").string()},
                     {"VESSA_ORT_TOKENIZER_PATH", tokenizer.string()},
                     {"VESSA_ORT_DYLIB_PATH", test::rag::runtime_library()}});
  ASSERT_EQ(out.exit_code, 0) << out.raw;
  // Rows 2 and 3 belong to the ids that the vocabulary above gives to "alpha" and "beta". The
  // expected vector is their mean scaled to length 1, so a further token weighing in would turn it
  // away from this direction.
  auto a = test::rag::model_table_row(2, 384), b = test::rag::model_table_row(3, 384);
  std::vector<float> mean(384);
  for (int k = 0; k < 384; ++k) mean[k] = (a[k] + b[k]) / 2;
  viewpoint_store::rag::scale_to_unit_length(mean);
  ASSERT_EQ(out.answer[0].size(), 384u);
  // The model's arithmetic may round differently from the loop above, hence a tolerance here where
  // the hashed vector is compared exactly.
  for (std::size_t i = 0; i < 384; ++i) EXPECT_NEAR(out.answer[0][i].get<double>(), mean[i], 1e-6) << i;
}

TEST_F(CommandsTest, WithoutTheExtensionTheNativeTableServesTheSameItems) {
  seed();
  // A copy of the program far from the build folder finds no sqlite-vec and no runtime.
  auto lonely = dir_ / "bin" / "vessa-invoke";
  fs::create_directories(lonely.parent_path());
  fs::copy_file(fs::path(VESSA_BINARY_DIR) / "vessa-invoke", lonely);
  auto native = invoke("rebuild_rag_index", {{"dbPath", db_path_}}, {}, lonely);
  ASSERT_EQ(native.exit_code, 0) << native.raw;
  EXPECT_EQ(native.answer["engine"], "native-table");
  EXPECT_EQ(native.answer["vectorCount"], 5);

  // Reduces hits to kind and id in their order, so the two engines must agree on the items and
  // their ranking but not on the scores.
  auto ids = [](const core::Json& hits) {
    std::vector<std::string> out;
    for (const auto& hit : hits) out.push_back(hit["kind"].get<std::string>() + ":" + hit["id"].get<std::string>());
    return out;
  };
  const core::Json args = {{"query", "attention transformers"}, {"dbPath", db_path_}, {"limit", 3}};
  // The order matters: the copy has to query first, while the index it built is still the current
  // one. The normal program then opens the same database.
  auto without = invoke("query_local_knowledge", args, {}, lonely);
  auto with = invoke("query_local_knowledge", args);
  ASSERT_EQ(without.exit_code, 0) << without.raw;
  ASSERT_EQ(with.exit_code, 0) << with.raw;
  EXPECT_EQ(ids(without.answer), ids(with.answer));

  auto status = invoke("rag_index_status", {{"dbPath", db_path_}});
  // No rebuild command was sent to the normal program, yet the index now belongs to sqlite-vec and
  // still holds all five vectors.
  EXPECT_EQ(status.answer["engine"], "sqlite-vec");
  EXPECT_EQ(status.answer["vectorCount"], 5);
}

}  // namespace
