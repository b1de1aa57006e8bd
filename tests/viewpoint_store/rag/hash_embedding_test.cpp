/*
 * Pins the embedding that needs no model: texts become tokens, tokens become weighted features
 * hashed into slots, and the slots are scaled to unit length. The lower-level tests fix exact
 * slots, weights and token lists. Those for whole texts add the expected features by hand through
 * hash_embedding_feature and compare the scaled sum exactly. The last tests look at the finished
 * embedding, its size, length, repeatability and sense of similarity.
 */
#include "viewpoint_store/rag/hash_embedding.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace vessa::viewpoint_store::rag;

namespace {

// Squares are formed in double, so the check measures the vector's own rounding and not that of
// the sum.
double length(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return std::sqrt(sum);
}

std::vector<float> scaled(std::vector<float> v) {
  scale_to_unit_length(v);
  return v;
}

// A parse error is recorded as a failure and an empty asset returned, so the result is never
// dereferenced without a value.
OrtTokenizerAsset asset_from(const std::string& json) {
  auto asset = parse_ort_tokenizer_asset_content(json);
  EXPECT_TRUE(asset) << asset.error();
  return asset ? *asset : OrtTokenizerAsset{};
}

TEST(FeatureHash, KeyHashUsesTheProgramsOffsetBasis) {
  EXPECT_EQ(rag_key_hash("token:abc"), 0x49718B0688B20EEAULL);
  EXPECT_EQ(rag_key_hash(""), 1469598103934665603ULL);
}

TEST(FeatureHash, OneFeatureAddsThreeWeightedSlots) {
  std::vector<float> v(kFeatureDim, 0.0f);
  hash_embedding_feature(v, "token", "abc", 1.0f);
  for (std::size_t i = 0; i < v.size(); ++i) {
    // One feature of weight 1 spreads over three slots, with factors 1, 0.65 and -0.35. All the
    // other slots must stay at 0.
    float expected = i == 9 ? 1.0f : i == 215 ? 0.65f : i == 221 ? -0.35f : 0.0f;
    EXPECT_FLOAT_EQ(v[i], expected) << "slot " << i;
  }
  std::vector<float> untouched(kFeatureDim, 0.0f);
  // An empty value adds nothing, and neither does a weight as small as 1e-8.
  hash_embedding_feature(untouched, "token", "", 1.0f);
  hash_embedding_feature(untouched, "token", "abc", 1e-8f);
  EXPECT_TRUE(is_zero_vector(untouched));
}

TEST(FeatureHash, SemanticTokensKeepCaseAndFilterCharacters) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  // The words come first, as written. Then come runs of three over the kept characters,
  // lower-cased and joined across blanks: "Deep nets" is read as deepnets and gives dee, eep, epn,
  // pne, net and ets. Two kept characters form one term, as in the Chinese case. A matched concept
  // is appended last.
  const Case cases[] = {
      {"Abc!", {"Abc", "abc"}},
      {"Café", {"Café", "caf"}},
      {"x", {"x"}},                                                      // one kept character, no term
      {"中\u9FA6文", {"中\u9FA6文", "中文"}},                             // U+9FA6 is dropped
      {"Deep nets", {"Deep", "nets", "dee", "eep", "epn", "pne", "net", "ets"}},
      {"paper", {"paper", "pap", "ape", "per", "concept:paper-source"}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalized_embedding_tokens(c.text, nullptr), c.tokens) << c.text;
}

TEST(FeatureHash, FeatureVectorOfAThreeCharacterText) {
  // "Abc!": token abc (1.0), semantic Abc and abc (0.7 each), one char3 feature abc (0.75), no char4.
  std::vector<float> expected(kFeatureDim, 0.0f);
  hash_embedding_feature(expected, "token", "abc", 1.0f);
  hash_embedding_feature(expected, "semantic", "Abc", 0.7f);
  hash_embedding_feature(expected, "semantic", "abc", 0.7f);
  hash_embedding_feature(expected, "char3", "abc", 0.75f);
  EXPECT_EQ(build_ort_feature_vector("Abc!", nullptr), scaled(expected));
}

TEST(FeatureHash, LexicalBoostOfZeroSuppressesOnlyTheTokenFeature) {
  auto asset = asset_from(R"({"semanticConcepts": [], "lexicalBoosts": {"abc": 0, "def": -2}})");
  std::vector<float> expected(kFeatureDim, 0.0f);
  // The boost multiplies the token weight: def gets 1.0 * -2 = -2, while abc gets 0 and so has no
  // token feature. Both words still take part in the pair and semantic features.
  hash_embedding_feature(expected, "token", "def", -2.0f);
  hash_embedding_feature(expected, "pair", "abc::def", 1.15f);
  hash_embedding_feature(expected, "semantic", "abc", 0.7f);
  hash_embedding_feature(expected, "semantic", "def", 0.7f);
  // The runs are taken from abcdef, without the blank. abc and def are runs as well as words, so
  // each is added twice, for 1.4 in total.
  for (const char* run : {"abc", "bcd", "cde", "def"}) hash_embedding_feature(expected, "semantic", run, 0.7f);
  for (const char* run : {"abcd", "bcde", "cdef"}) hash_embedding_feature(expected, "char4", run, 0.55f);
  EXPECT_EQ(build_ort_feature_vector("abc def", &asset), scaled(expected));
}

TEST(FeatureHash, ConceptMatchesFillConceptSlots) {
  auto f = build_ort_feature_vector("transformer", nullptr);
  // The matched concept fills slot 0. Slots 1 to 6 stay exactly 0, so none of the text's hashed
  // features may show up there.
  EXPECT_GT(f[0], 0.0f);
  for (std::size_t slot = 1; slot < 7; ++slot) EXPECT_EQ(f[slot], 0.0f) << slot;
}

TEST(FeatureHash, EmptyTextsGiveZeroVectors) {
  // "é" is not blank, yet it leaves no feature behind. The embedding still has its full size, so
  // callers meet a zero vector and not an empty one.
  for (const char* text : {"", "  ", "!? -- ,,", "é"}) {
    EXPECT_TRUE(is_zero_vector(build_ort_feature_vector(text, nullptr))) << text;
    auto embedding = build_embedding_vector(text, nullptr);
    EXPECT_EQ(embedding.size(), kEmbeddingDim);
    EXPECT_TRUE(is_zero_vector(embedding)) << text;
  }
}

TEST(FeatureHash, EmbeddingsAreUnitLengthAndStable) {
  for (const char* text : {"Attention is all you need", "本地优先的知识中枢", "a1", "Self-Attention, 批注 and books"}) {
    auto first = build_embedding_vector(text, nullptr);
    ASSERT_EQ(first.size(), kEmbeddingDim);
    EXPECT_NEAR(length(first), 1.0, 1e-5) << text;
    EXPECT_EQ(first, build_embedding_vector(text, nullptr)) << text;
  }
  // Related texts land closer than unrelated ones.
  auto a = build_embedding_vector("transformer attention heads", nullptr);
  auto b = build_embedding_vector("attention in transformers", nullptr);
  auto c = build_embedding_vector("sourdough bread baking", nullptr);
  // Both embeddings have unit length, so these dot products are cosines and can be compared
  // directly.
  double ab = 0, ac = 0;
  for (std::size_t i = 0; i < kEmbeddingDim; ++i) ab += a[i] * b[i], ac += a[i] * c[i];
  EXPECT_GT(ab, ac);
}

}  // namespace
