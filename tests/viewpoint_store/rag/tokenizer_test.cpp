/*
 * Pins down how text becomes terms, token ids and concept matches, and how the tokenizer's JSON
 * asset is read. Parsing tries the program's own form, marked by semanticConcepts, and then the
 * published form with its model object. The lookup, sequence and alias tests run over assets that
 * parse_ok or vocab_asset made through that same parser, or over no asset at all. Only the last
 * test goes through files on disk.
 */
#include "viewpoint_store/rag/tokenizer.hpp"

#include "rag_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vessa::viewpoint_store::rag;

namespace {

// On a parse error it records the failure and returns an empty asset, so the caller can go on
// without reading a missing value.
OrtTokenizerAsset parse_ok(const std::string& content) {
  auto asset = parse_ort_tokenizer_asset_content(content);
  EXPECT_TRUE(asset) << asset.error();
  return asset ? *asset : OrtTokenizerAsset{};
}

// Writes the own form as JSON and parses it, so these assets pass the parser's checks. The empty
// semanticConcepts is needed, because without it the own form is refused. Words are inserted
// unescaped and must hold no quotes or backslashes.
OrtTokenizerAsset vocab_asset(std::vector<std::pair<std::string, std::int64_t>> vocab,
                              std::optional<std::string> model_type = std::nullopt,
                              std::optional<std::uint64_t> max_length = std::nullopt) {
  std::string json = "{\"semanticConcepts\": [], \"vocab\": {";
  for (std::size_t i = 0; i < vocab.size(); ++i)
    json += (i ? "," : "") + ("\"" + vocab[i].first + "\": " + std::to_string(vocab[i].second));
  json += "}";
  if (model_type) json += ", \"modelType\": \"" + *model_type + "\"";
  if (max_length) json += ", \"maxLength\": " + std::to_string(*max_length);
  json += "}";
  return parse_ok(json);
}

// Keeps the first n ids of a padded sequence. If the sequence were shorter than n, resize would
// add zeros, which look like padding.
std::vector<std::int64_t> head(std::vector<std::int64_t> ids, std::size_t n) {
  ids.resize(n);
  return ids;
}

TEST(TermSplitting, CutsAtSeparatorsAndDropsShortPieces) {
  struct Case {
    std::string text;
    std::vector<std::string> terms;
  };
  // A term needs at least two characters, counted as characters and not bytes: the lone
  // replacement character of the last case takes three bytes in UTF-8 and is still dropped. Case
  // and repeats are kept. The full-width comma does not cut, but the ideographic space U+3000
  // does, and + and # stay inside a term.
  const Case cases[] = {
      {"a b c", {}},
      {"Self-Attention", {"Self", "Attention"}},
      {"x+y and #tag", {"x+y", "and", "#tag"}},
      {"知识中枢，本地优先", {"知识中枢，本地优先"}},
      {"hybrid hybrid,search", {"hybrid", "hybrid", "search"}},
      {"(note)\u3000\"quoted\"\\path/under_score", {"note", "quoted", "path", "under", "score"}},
      // A cut-off sequence is one replacement character, so "a" and it make a term of two.
      {"a\xE2\x82 b\xFF", {"a\uFFFD", "b\uFFFD"}},
      {"\xE2\x82 x", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize_rag_query(c.text), c.terms) << c.text;
}

TEST(TokenizerAssetParsing, OwnFormFillsBuiltInConceptsAndBoosts) {
  // An empty list or map counts as not given, so the 7 built-in concepts and 24 built-in boosts
  // take its place.
  auto asset = parse_ok(R"({"semanticConcepts": [], "lexicalBoosts": {}})");
  EXPECT_EQ(asset.semantic_concepts, default_semantic_concepts());
  EXPECT_EQ(asset.semantic_concepts.size(), 7u);
  EXPECT_EQ(asset.lexical_boosts.size(), 24u);
  EXPECT_FLOAT_EQ(asset.lexical_boosts.at("transformer"), 1.8f);
  EXPECT_TRUE(asset.vocab.empty());
  EXPECT_FALSE(asset.max_length.has_value());
}

TEST(TokenizerAssetParsing, OwnFormReadsEveryField) {
  // Unknown members such as extra are skipped, and null is allowed for a special token. The list
  // and the map each hold an entry here, so no built-ins are mixed in and both have size 1.
  auto asset = parse_ok(R"({
    "modelType": "WordPiece", "maxLength": 8, "wordpiecePrefix": "@@", "extra": [1, 2],
    "specialTokens": {"pad": "[PAD]", "unk": null, "cls": "[CLS]", "sep": "[SEP]"},
    "vocab": {"a": 1, "a": 2, "b": -3},
    "semanticConcepts": [{"label": "concept:x", "keywords": ["xx"], "weight": 3}],
    "lexicalBoosts": {"xx": 0.5}})");
  EXPECT_EQ(asset.model_type, "WordPiece");
  EXPECT_EQ(asset.max_length, 8u);
  EXPECT_EQ(asset.wordpiece_prefix, "@@");
  EXPECT_EQ(asset.special_tokens.pad, "[PAD]");
  EXPECT_FALSE(asset.special_tokens.unk.has_value());
  EXPECT_EQ(asset.vocab.at("a"), 2);  // a repeated vocabulary key keeps its last value
  EXPECT_EQ(asset.vocab.at("b"), -3);
  ASSERT_EQ(asset.semantic_concepts.size(), 1u);
  EXPECT_EQ(asset.semantic_concepts[0].weight, 3.0f);
  EXPECT_EQ(asset.lexical_boosts.size(), 1u);
}

TEST(TokenizerAssetParsing, RejectedOwnFormFallsBackToThePublishedForm) {
  struct Case {
    std::string content;
    std::string error;
  };
  // Any flaw in the own form, such as a negative or fractional maxLength, a repeated member or a
  // concept without a label, passes the text on to the published form. The error is then that
  // form's: unsupported without a model object, a missing vocab when the model has none or has a
  // list in its place.
  const Case cases[] = {
      {"{}", "unsupported tokenizer asset"},
      {R"({"vocab": {"a": 1}})", "unsupported tokenizer asset"},  // no semanticConcepts
      {R"({"semanticConcepts": [], "maxLength": -1})", "unsupported tokenizer asset"},
      {R"({"semanticConcepts": [], "maxLength": 2.5})", "unsupported tokenizer asset"},
      {R"({"semanticConcepts": [], "vocab": null})", "unsupported tokenizer asset"},
      {R"({"semanticConcepts": [], "modelType": "a", "modelType": "b"})", "unsupported tokenizer asset"},
      {R"({"semanticConcepts": [{"keywords": []}]})", "unsupported tokenizer asset"},
      {R"([1, 2])", "unsupported tokenizer asset"},
      {R"({"model": {"vocab": ["a", "b"]}})", "tokenizer vocab is missing"},
      {R"({"model": {}})", "tokenizer vocab is missing"},
  };
  for (const auto& c : cases) {
    auto asset = parse_ort_tokenizer_asset_content(c.content);
    ASSERT_FALSE(asset) << c.content;
    EXPECT_EQ(asset.error(), c.error) << c.content;
  }
  // Text that is not complete JSON fails with a message that names the line, not with one of the
  // two fixed errors.
  auto broken = parse_ort_tokenizer_asset_content("{\"model\": ");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("line"), std::string::npos) << broken.error();
}

TEST(TokenizerAssetParsing, PublishedFormTakesVocabSpecialTokensAndTruncation) {
  // A vocabulary entry counts when it is an integer that fits a signed 64-bit id. So 5.0, "5",
  // null and 2^64 - 1 are passed over, and ok and neg remain. Added tokens that are no object, or
  // whose content is no string, are skipped without failing the parse.
  auto asset = parse_ok(R"({
    "truncation": {"max_length": 128},
    "added_tokens": [{"id": 0, "content": "<PAD>"}, {"id": 9, "content": "[pad]"}, 7, {"content": 3},
                     {"content": "[CLS]"}, {"content": "</s>"}],
    "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
              "vocab": {"ok": 5, "float": 5.0, "text": "5", "none": null, "neg": -3,
                        "huge": 18446744073709551615}}})");
  EXPECT_EQ(asset.vocab.size(), 2u);
  EXPECT_EQ(asset.vocab.at("ok"), 5);
  EXPECT_EQ(asset.vocab.at("neg"), -3);
  EXPECT_EQ(asset.special_tokens.pad, "<PAD>");  // first match wins, capitals kept
  EXPECT_EQ(asset.special_tokens.cls, "[CLS]");
  // The separator may also be spelled </s>. The unknown token comes from the model's unk_token, as
  // no added token names it.
  EXPECT_EQ(asset.special_tokens.sep, "</s>");
  EXPECT_EQ(asset.special_tokens.unk, "[UNK]");
  EXPECT_EQ(asset.model_type, "WordPiece");
  EXPECT_EQ(asset.max_length, 128u);
  EXPECT_EQ(asset.semantic_concepts, default_semantic_concepts());

  // A length that is no whole number is treated as absent, while 0 is a stated length and is kept.
  const std::pair<std::string, std::optional<std::uint64_t>> truncations[] = {
      {R"("truncation": null)", std::nullopt},
      {R"("truncation": {"max_length": 128.5})", std::nullopt},
      {R"("truncation": {"max_length": 0})", 0u},
  };
  for (const auto& [member, expected] : truncations) {
    // An empty vocab object is enough here; it is a missing one, or a list, that is refused.
    auto parsed = parse_ok("{" + member + R"(, "model": {"vocab": {}}})");
    EXPECT_EQ(parsed.max_length, expected) << member;
  }
}

TEST(VocabularyLookup, PrefersTheExactForm) {
  // The exact spelling is tried before the lower-case one: Paper gives 3, while PAPER has no entry
  // of its own and gives 4 through paper. Endings are not cut off, so papers finds nothing.
  auto asset = vocab_asset({{"Paper", 3}, {"paper", 4}});
  EXPECT_EQ(tokenizer_vocab_id(asset, "Paper"), 3);
  EXPECT_EQ(tokenizer_vocab_id(asset, "PAPER"), 4);
  EXPECT_EQ(tokenizer_vocab_id(asset, "papers"), std::nullopt);
  EXPECT_EQ(tokenizer_vocab_id(OrtTokenizerAsset{}, "paper"), std::nullopt);
}

TEST(TokenSequence, WordPiecesTrigramsAndUnknowns) {
  // Unaffable is lower-cased and split into un, ##aff and ##able, hence 5, 6, 7. The ## marks a
  // piece that continues a word, and is the default since this asset names no prefix. The 0 behind
  // them is padding.
  auto wordpiece = vocab_asset({{"un", 5}, {"##aff", 6}, {"##able", 7}, {"hel", 8}}, "WordPiece");
  EXPECT_EQ(head(tokenize_text_with_asset("Unaffable", wordpiece), 4), (std::vector<std::int64_t>{5, 6, 7, 0}));
  // No piece sequence covers "hello": the word falls back to its trigrams, of which only "hel" is known.
  EXPECT_EQ(head(tokenize_text_with_asset("Hello", wordpiece), 2), (std::vector<std::int64_t>{8, 0}));
  // Two characters that are not in the vocabulary cannot give a trigram.
  EXPECT_EQ(head(tokenize_text_with_asset("zz", wordpiece), 2), (std::vector<std::int64_t>{1, 0}));

  // Without the WordPiece model type the same vocabulary only offers trigrams.
  auto plain = vocab_asset({{"un", 5}, {"##aff", 6}, {"##able", 7}, {"naf", 9}, {"abl", 10}});
  // The trigrams are una, naf, aff, ffa, fab, abl and ble. Only naf and abl are in the vocabulary,
  // so 9 and 10 follow in text order; the entry ##aff does not stand for aff.
  EXPECT_EQ(head(tokenize_text_with_asset("Unaffable", plain), 3), (std::vector<std::int64_t>{9, 10, 0}));

  // With no vocabulary each of the two words becomes the unknown id 1, and zeros pad the rest up
  // to the default length of 24.
  std::vector<std::int64_t> empty_vocab(24, 0);
  empty_vocab[0] = empty_vocab[1] = 1;
  EXPECT_EQ(tokenize_text_with_asset("hello world", OrtTokenizerAsset{}), empty_vocab);
}

TEST(TokenSequence, SpecialTokensPaddingAndTruncation) {
  auto asset = parse_ok(R"({"semanticConcepts": [], "maxLength": 24,
    "specialTokens": {"pad": "[PAD]", "unk": "[UNK]", "cls": "[CLS]", "sep": "[SEP]"},
    "vocab": {"[PAD]": 0, "[UNK]": 100, "[CLS]": 101, "[SEP]": 102, "concept:paper-source": 50,
              "w": 7, "paper": 8}})");
  // The order is cls 101, paper 8, the unknown word 100, the concept that paper sets off 50, then
  // sep 102. Padding fills the other 19 places.
  auto ids = tokenize_text_with_asset("paper unknownword", asset);
  EXPECT_EQ(head(ids, 6), (std::vector<std::int64_t>{101, 8, 100, 50, 102, 0}));
  EXPECT_EQ(ids.size(), 24u);

  std::string thirty_words;
  for (int i = 0; i < 30; ++i) thirty_words += "paper ";
  // After cls there is room for 23 of the 30 words. The concept and sep ids come behind the words,
  // so the cut removes them.
  auto cut = tokenize_text_with_asset(thirty_words, asset);
  ASSERT_EQ(cut.size(), 24u);
  EXPECT_EQ(cut[0], 101);
  for (std::size_t i = 1; i < 24; ++i) EXPECT_EQ(cut[i], 8) << i;  // no sep id, no concept id

  // A stated maximum of 2 still gives 4 ids, so a very small length is raised, and even empty text
  // is padded to it.
  auto short_asset = vocab_asset({}, std::nullopt, 2);
  EXPECT_EQ(tokenize_text_with_asset("", short_asset).size(), 4u);
}

TEST(TokenSequence, LongUnbrokenWordStaysCorrect) {
  // A long CJK paragraph is one term; the search must still find pieces at every position.
  std::string paragraph;
  // This makes 8,000 characters without a separator. With a length of 6, the first piece is 3 and
  // the next five are the continuation 4.
  for (int i = 0; i < 4000; ++i) paragraph += "知识";
  auto asset = parse_ok(R"({"semanticConcepts": [], "modelType": "WordPiece", "maxLength": 6,
    "vocab": {"知识": 3, "##知识": 4}})");
  EXPECT_EQ(tokenize_text_with_asset(paragraph, asset), (std::vector<std::int64_t>{3, 4, 4, 4, 4, 4}));
}

TEST(SemanticAliases, BuiltInRulesWithoutAnAsset) {
  using Matches = std::vector<std::pair<std::string, float>>;
  EXPECT_EQ(semantic_alias_matches("Attention is all you need", nullptr),
            (Matches{{"concept:transformer-attention", 2.4f}}));
  // The sentence names no paper and still matches the paper concept, since keywords are looked for
  // inside words too.
  EXPECT_EQ(semantic_alias_matches("I am doing it", nullptr), (Matches{{"concept:paper-source", 2.4f}}));
  EXPECT_EQ(semantic_alias_matches("a clip of 闪卡", nullptr),
            (Matches{{"concept:clip-ingest", 2.4f}, {"concept:memory-engine", 2.4f}}));
  EXPECT_TRUE(semantic_alias_matches("nothing here", nullptr).empty());
}

TEST(SemanticAliases, AssetConceptsDecideAndBuiltInsOnlyFillAnEmptyResult) {
  // Keywords ignore case. Two concepts share a label, and a text that matches both gets one entry
  // of weight 3.0, not two entries and not the sum 4.0. A concept without a weight gets 2.4.
  auto asset = parse_ok(R"({"semanticConcepts": [
      {"label": "concept:dup", "keywords": ["alpha"], "weight": 1.0},
      {"label": "concept:dup", "keywords": ["beta"], "weight": 3.0},
      {"label": "concept:nodefault", "keywords": ["gamma"]}]})");
  using Matches = std::vector<std::pair<std::string, float>>;
  EXPECT_EQ(semantic_alias_matches("ALPHA beta", &asset), (Matches{{"concept:dup", 3.0f}}));
  EXPECT_EQ(semantic_alias_matches("gamma", &asset), (Matches{{"concept:nodefault", 2.4f}}));
  // No concept of the asset matched: the built-in rules apply.
  EXPECT_EQ(semantic_alias_matches("a paper", &asset), (Matches{{"concept:paper-source", 2.4f}}));

  // An empty keyword is contained in every text, so this concept matches anything. The result is
  // then not empty, and the built-in rules add nothing.
  auto everything = parse_ok(R"({"semanticConcepts": [{"label": "concept:any", "keywords": [""]}]})");
  EXPECT_EQ(semantic_alias_matches("whatever", &everything), (Matches{{"concept:any", 2.4f}}));
}

}  // namespace

namespace {
TEST(TokenizerAssetFile, UnreadableFilesLeaveNoAsset) {
  vessa::test::rag::TempDir dir;
  vessa::test::rag::write_text(dir / "good.json", R"({"semanticConcepts": [], "vocab": {"a": 1}})");
  // The byte E9 is a letter in Latin-1 but not valid UTF-8 before a quote, so the file is refused
  // although its JSON has the right shape.
  vessa::test::rag::write_text(dir / "latin1.json", "{\"semanticConcepts\": [], \"vocab\": {\"caf\xE9\": 1}}");
  // This one is well-formed JSON that fits neither form: it has no semanticConcepts, and its model
  // has no vocab.
  vessa::test::rag::write_text(dir / "broken.json", "{\"model\": {}}");
  auto good = load_ort_tokenizer_asset_file((dir / "good.json").string());
  ASSERT_TRUE(good);
  EXPECT_EQ(good->vocab.at("a"), 1);
  for (const char* name : {"latin1.json", "broken.json", "missing.json"})
    EXPECT_FALSE(load_ort_tokenizer_asset_file((dir / name).string())) << name;
  EXPECT_FALSE(load_ort_tokenizer_asset_file(dir.path().string()));  // a folder
}
}  // namespace
