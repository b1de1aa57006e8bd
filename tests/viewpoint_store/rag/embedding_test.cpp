/*
 * Checks the sessions that turn texts into vectors through an ONNX Runtime model, and the hash
 * embeddings they fall back to. The fixture models are simple enough for their output to be
 * computed here: a token model is expected to give the scaled mean of known table rows, one row
 * per token id. A session is created from a runtime path, a model path and an optional tokenizer
 * asset. embed() tags its vectors with the embedder that made them, while embed_with_model() hands
 * back the model's error. Order matters in the fallback tests, since a failed run changes what the
 * same session does afterwards.
 */
#include "viewpoint_store/rag/embedding.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "rag_fixture.hpp"
#include "viewpoint_store/rag/hash_embedding.hpp"

using namespace vessa::viewpoint_store::rag;
namespace fixture = vessa::test::rag;

namespace {

// Takes its argument by value, so the caller's vector stays as it was while the copy is scaled in
// place.
std::vector<float> unit(std::vector<float> v) {
  scale_to_unit_length(v);
  return v;
}

// Builds the vector a token model should give for these ids: the rows are summed slot by slot,
// divided by the number of ids and scaled to length 1. A repeated id counts as often as it is
// listed, so {1, 1} yields row 1 itself, scaled.
std::vector<float> mean_of_rows(std::initializer_list<int> ids, int width) {
  std::vector<float> sum(width, 0.0f);
  for (int id : ids) {
    auto row = fixture::model_table_row(id, width);
    for (int k = 0; k < width; ++k) sum[k] += row[k];
  }
  for (float& v : sum) v /= static_cast<float>(ids.size());
  return unit(sum);
}

// A failed ASSERT leaves this helper but not the test that called it. The size check has to come
// first, because the loop indexes both vectors by the length of actual.
void expect_near(const std::vector<float>& actual, const std::vector<float>& expected, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i) ASSERT_NEAR(actual[i], expected[i], 1e-5) << what << " [" << i << "]";
}

// Four words and at most six tokens per text. The pad word zz has a vocabulary id of its own, 4,
// so a text can contain the pad token as an ordinary word.
OrtTokenizerAsset token_asset(const std::string& extra = "") {
  auto asset = parse_ort_tokenizer_asset_content(R"({"semanticConcepts": [], "maxLength": 6,
      "specialTokens": {"pad": "zz"}, "vocab": {"alpha": 2, "beta": 3, "zz": 4, "gamma": 5}})" + extra);
  EXPECT_TRUE(asset) << asset.error();
  return *asset;
}

class ModelEmbeddingTest : public ::testing::Test {
 protected:
  // Creates a session that must be able to use its model. A failure is reported here with its
  // text, before a later vector comparison fails for a less obvious reason.
  std::shared_ptr<EmbeddingSession> session(const std::string& model, const OrtTokenizerAsset* asset) {
    auto s = EmbeddingSession::create(fixture::runtime_library(), fixture::embedding_model(model).string(), asset);
    EXPECT_FALSE(s->failure()) << *s->failure();
    return s;
  }
};

TEST_F(ModelEmbeddingTest, TokenModelIsMeanPooledOverUnmaskedPositions) {
  auto asset = token_asset();
  auto s = session("tok384.onnx", &asset);
  auto batch = s->embed({"alpha beta", "alpha zz beta", "gamma", "beta"});
  EXPECT_EQ(batch.embedder, "onnx:" + fixture::embedding_model("tok384.onnx").string());
  ASSERT_EQ(batch.vectors.size(), 4u);
  // Unused positions must add nothing: "alpha beta" fills two of at most six places, and the
  // expected mean holds rows 2 and 3 alone.
  expect_near(batch.vectors[0], mean_of_rows({2, 3}, 384), "alpha beta");
  // The pad token's id among real tokens is masked out like padding.
  expect_near(batch.vectors[1], mean_of_rows({2, 3}, 384), "alpha zz beta");
  // A row of zeros is replaced by the hash embedding of its own text only.
  EXPECT_EQ(batch.vectors[2], build_embedding_vector("gamma", &asset));
  expect_near(batch.vectors[3], mean_of_rows({3}, 384), "beta");
}

// Runs the same texts through a model with two inputs and one with three. Equal vectors show that
// what is fed to the additional input leaves the result unchanged, also for "beta", which is
// shorter than its neighbour in the batch.
TEST_F(ModelEmbeddingTest, ThirdInputGetsZeroTokenTypes) {
  auto asset = token_asset();
  auto two = session("tok384.onnx", &asset)->embed({"alpha beta", "beta"});
  auto three = session("tok384x3.onnx", &asset)->embed({"alpha beta", "beta"});
  ASSERT_EQ(three.vectors.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) expect_near(three.vectors[i], two.vectors[i], "row " + std::to_string(i));
}

// The pooled mean is 768 wide and has to be brought down to kEmbeddingDim. The expected vector
// follows the same order, mean first and projection second, by passing the 768-wide mean through
// resolve_embedding_vector_for_index.
TEST_F(ModelEmbeddingTest, WiderOutputIsPooledThenProjectedTo384) {
  auto asset = token_asset();
  auto batch = session("tok768.onnx", &asset)->embed({"alpha beta"});
  ASSERT_EQ(batch.vectors.size(), 1u);
  const auto& v = batch.vectors[0];
  ASSERT_EQ(v.size(), kEmbeddingDim);
  double length = 0;
  for (float x : v) length += x * x;
  EXPECT_NEAR(length, 1.0, 1e-5);
  expect_near(v, resolve_embedding_vector_for_index("alpha beta", mean_of_rows({2, 3}, 768), &asset), "projected");
  // The hash fallback also has the right size and unit length, so the checks on those two would
  // pass for it as well. This line proves that the model's output was used.
  EXPECT_NE(v, build_embedding_vector("alpha beta", &asset));
}

// Without an asset this model is fed the feature vector of each text instead of token ids. The
// expected output is recomputed as a matrix product and then scaled.
TEST_F(ModelEmbeddingTest, FeatureModelReceivesTheFeatureVectors) {
  auto s = session("rows384.onnx", nullptr);
  const std::vector<std::string> texts = {"Attention heads", "local-first knowledge hub"};
  auto batch = s->embed(texts);
  ASSERT_EQ(batch.vectors.size(), 2u);
  for (std::size_t t = 0; t < texts.size(); ++t) {
    auto f = build_ort_feature_vector(texts[t], nullptr);
    std::vector<float> expected(384, 0.0f);
    for (int k = 0; k < 384; ++k) {
      double sum = 0;
      // The weight of feature i for output k runs from -6 to 6. For k = 0, feature 0 gets 0 % 13 -
      // 6 = -6 and feature 1 gets 384 % 13 - 6 = 1. Summing in double keeps rounding well below
      // the tolerance of expect_near.
      for (int i = 0; i < 256; ++i) sum += static_cast<double>(f[i]) * ((i * 384 + k) % 13 - 6);
      expected[k] = static_cast<float>(sum);
    }
    expect_near(batch.vectors[t], unit(expected), texts[t]);
  }
}

TEST_F(ModelEmbeddingTest, TokenMeanPoolAssetAdmitsAModelWithoutVocabulary) {
  auto asset = parse_ort_tokenizer_asset_content(R"({"semanticConcepts": [], "modelType": "token-mean-pool-v1", "maxLength": 4})");
  ASSERT_TRUE(asset);
  auto batch = session("tok384.onnx", &*asset)->embed({"anything goes"});
  // Every word is the unk id 1; the pad id is 0 and masked.
  expect_near(batch.vectors.at(0), mean_of_rows({1, 1}, 384), "unk rows");
}

TEST_F(ModelEmbeddingTest, ChunkedRunsGiveTheVectorsOfSingleRuns) {
  auto asset = token_asset();
  auto s = session("tok384.onnx", &asset);
  std::vector<std::string> texts;
  for (int i = 0; i < 150; ++i) texts.push_back(i % 3 == 0 ? "alpha" : i % 3 == 1 ? "beta alpha" : "beta beta beta");
  auto batch = s->embed(texts);
  ASSERT_EQ(batch.vectors.size(), texts.size());
  // A stride of 37 visits 0, 37, 74, 111 and 148, whose remainders by 3 are 0, 1, 2, 0 and 1, so
  // each of the three texts is compared. The comparison is exact, without a tolerance.
  for (std::size_t i = 0; i < texts.size(); i += 37) EXPECT_EQ(batch.vectors[i], s->embed({texts[i]}).vectors.at(0)) << i;
}

TEST(EmbeddingFallback, UnusableModelsFallBackToHashEmbeddings) {
  auto asset = token_asset();
  auto not_a_model = fixture::embedding_model("rank1.onnx").parent_path() / "broken.onnx";
  fixture::write_text(not_a_model, "this is not an ONNX model\n");
  // One way in which a session cannot use its model. An empty failure means that the wording is
  // not checked for that case, only the fallback itself.
  struct Case {
    std::string name;
    std::optional<std::string> runtime, model;
    const OrtTokenizerAsset* asset;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"no runtime", std::nullopt, fixture::embedding_model("tok384.onnx").string(), &asset, "ORT runtime dylib is unavailable"},
      {"no model", fixture::runtime_library(), std::nullopt, &asset, "ORT embedding model is unavailable"},
      {"not a model", fixture::runtime_library(), not_a_model.string(), &asset, std::nullopt},
      {"float16 input", fixture::runtime_library(), fixture::embedding_model("half.onnx").string(), &asset, std::nullopt},
      {"one row for two texts", fixture::runtime_library(), fixture::embedding_model("rank1.onnx").string(), nullptr, std::nullopt},
      {"token model without asset", fixture::runtime_library(), fixture::embedding_model("tok384.onnx").string(), nullptr, std::nullopt},
  };
  const std::vector<std::string> texts = {"alpha beta", "Transformers and attention"};
  for (const auto& c : cases) {
    auto s = EmbeddingSession::create(c.runtime, c.model, c.asset);
    if (c.failure) {
      ASSERT_TRUE(s->failure()) << c.name;
      EXPECT_EQ(*s->failure(), *c.failure) << c.name;
    }
    // embed() has to run before embedder() is checked: the rank1 model fits its signature, so its
    // session still carries the model's name until a run has failed.
    auto batch = s->embed(texts);
    EXPECT_EQ(batch.embedder, "hashing") << c.name;
    // The session now says "hashing", as its vectors are tagged, so the index is not rebuilt again.
    EXPECT_EQ(s->embedder(), "hashing") << c.name;
    ASSERT_EQ(batch.vectors.size(), 2u) << c.name;
    for (std::size_t i = 0; i < texts.size(); ++i)
      EXPECT_EQ(batch.vectors[i], build_embedding_vector(texts[i], c.asset)) << c.name << " " << i;
  }
}

// A model whose signature fits but whose runs fail must not flip between the model's tag and
// "hashing": one text would run (one row), many would not, and each flip would rebuild the index.
TEST(EmbeddingFallback, AFailedRunKeepsTheSessionOnHashing) {
  auto s = EmbeddingSession::create(fixture::runtime_library(), fixture::embedding_model("rank1.onnx").string(), nullptr);
  ASSERT_FALSE(s->failure());
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(s->embedder().rfind("onnx:", 0), 0u);
  EXPECT_EQ(s->embed({"alpha beta", "gamma"}).embedder, "hashing");
  // One text matches the single row this model returns and could have run. The session has already
  // given up the model, so the vector is still the hash embedding.
  auto single = s->embed({"alpha beta"});
  EXPECT_EQ(single.embedder, "hashing");
  EXPECT_EQ(single.vectors.at(0), build_embedding_vector("alpha beta", nullptr));
  EXPECT_EQ(s->embedder(), "hashing");
}

// Texts embedded before come from the cache with the very vectors the model gave; repeats in a batch
// are embedded once; the bound holds; vectors of another embedder are never handed out.
TEST_F(ModelEmbeddingTest, CacheAnswersRepeatedTextsWithTheModelsVectors) {
  auto asset = token_asset();
  auto s = session("tok384.onnx", &asset);
  auto first = s->embed({"alpha beta", "gamma", "alpha beta"});
  // Three texts but two distinct ones, so two entries. "gamma" counts too, although its vector is
  // the hash embedding that replaced a row of zeros.
  EXPECT_EQ(s->cached_vectors(), 2u);
  EXPECT_EQ(first.vectors[0], first.vectors[2]);
  auto again = s->embed({"gamma", "beta", "alpha beta"});
  EXPECT_EQ(again.embedder, first.embedder);
  EXPECT_EQ(again.vectors[0], first.vectors[1]);
  EXPECT_EQ(again.vectors[2], first.vectors[0]);
  expect_near(again.vectors[1], mean_of_rows({3}, 384), "beta");
  // "gamma" and "alpha beta" were answered from the cache; "beta" is the one new entry.
  EXPECT_EQ(s->cached_vectors(), 3u);

  // Setting a capacity also empties the cache, as the count of 0 shows. The three distinct texts
  // that follow then leave no more than two entries.
  s->set_cache_capacity(2);
  EXPECT_EQ(s->cached_vectors(), 0u);
  (void)s->embed({"alpha", "beta", "gamma"});
  EXPECT_EQ(s->cached_vectors(), 2u);
  // Capacity 0 turns caching off without turning embedding off: the vector is computed anew,
  // equals the earlier one exactly and is not kept.
  s->set_cache_capacity(0);
  EXPECT_EQ(s->embed({"alpha beta"}).vectors[0], first.vectors[0]);
  EXPECT_EQ(s->cached_vectors(), 0u);

  // A session whose model runs fail switches to hashing: hash vectors are made afresh (they cost no
  // more than a lookup) and nothing cached under the model's name is mixed with them.
  auto failing = EmbeddingSession::create(fixture::runtime_library(), fixture::embedding_model("rank1.onnx").string(), nullptr);
  EXPECT_EQ(failing->embed({"alpha beta", "gamma"}).embedder, "hashing");
  auto hashed = failing->embed({"alpha beta", "alpha beta"});
  EXPECT_EQ(hashed.vectors[0], build_embedding_vector("alpha beta", nullptr));
  EXPECT_EQ(failing->cached_vectors(), 0u);
}

TEST(EmbeddingFallback, AnAbsurdSequenceLengthFallsBackInsteadOfThrowing) {
  auto asset = parse_ort_tokenizer_asset_content(
      R"({"semanticConcepts": [], "maxLength": 1000000000000000, "vocab": {"alpha": 2}})");
  ASSERT_TRUE(asset);
  auto s = EmbeddingSession::create(fixture::runtime_library(), fixture::embedding_model("tok384.onnx").string(), &*asset);
  // Refused before anything is allocated for it, so no sanitizer or memory limit ever sees the request.
  EXPECT_EQ(s->embedder(), "hashing");
  // embed_with_model() exposes the reason as an error, whereas embed() below hides it behind the
  // hash vectors.
  auto rows = s->embed_with_model({"alpha"});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), "ORT tokenizer asset asks for 1000000000000000 tokens per text; at most 65536 are supported");
  // Declared outside the macro because the checks after ASSERT_NO_THROW still need the result.
  EmbeddingBatch batch;
  ASSERT_NO_THROW(batch = s->embed({"alpha"}));
  EXPECT_EQ(batch.embedder, "hashing");
  EXPECT_EQ(batch.vectors.at(0), build_embedding_vector("alpha", &*asset));
}

// Both sessions are asked through embed_with_model(), since embed() would replace the error with
// hash vectors. The messages tell a model with an input type that is not supported from a token
// model that lacks its vocabulary.
TEST(EmbeddingFallback, ModelFailureTextsAreTheRuntimes) {
  auto asset = token_asset();
  auto unsupported = EmbeddingSession::create(fixture::runtime_library(), fixture::embedding_model("half.onnx").string(), &asset);
  auto rows = unsupported->embed_with_model({"x"});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), "unsupported ORT input signature");
  auto no_asset = EmbeddingSession::create(fixture::runtime_library(), fixture::embedding_model("tok384.onnx").string(), nullptr);
  rows = no_asset->embed_with_model({"x"});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), "ORT tokenizer asset with vocab is unavailable");
}

// No texts give no vectors, even where neither a runtime nor a model exists.
TEST(EmbeddingFallback, EmptyListStaysEmpty) {
  EXPECT_TRUE(embed_texts_for_local_rag({}).empty());
  auto s = EmbeddingSession::create(std::nullopt, std::nullopt, nullptr);
  EXPECT_TRUE(s->embed({}).vectors.empty());
}

}  // namespace
