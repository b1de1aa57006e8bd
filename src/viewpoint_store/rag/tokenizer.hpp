#pragma once
// The tokenizer asset (vocabulary, special tokens, concepts, lexical boosts) and the search's own
// tokenization: term splitting, concept matching and fixed-length token ids for the embedding model.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace vessa::viewpoint_store::rag {

struct OrtTokenizerSpecialTokens {
  std::optional<std::string> pad;
  std::optional<std::string> unk;
  std::optional<std::string> cls;
  std::optional<std::string> sep;
  bool operator==(const OrtTokenizerSpecialTokens&) const = default;
};

struct OrtTokenizerConcept {
  std::string label;
  std::vector<std::string> keywords;
  std::optional<float> weight;
  bool operator==(const OrtTokenizerConcept&) const = default;
};

struct OrtTokenizerAsset {
  std::optional<std::string> model_type;
  std::optional<std::uint64_t> max_length;
  std::optional<std::string> wordpiece_prefix;
  OrtTokenizerSpecialTokens special_tokens;
  std::unordered_map<std::string, std::int64_t> vocab;
  std::vector<OrtTokenizerConcept> semantic_concepts;
  std::unordered_map<std::string, float> lexical_boosts;
  // Derived when the asset is read: the longest vocabulary key in characters (bounds the word-piece
  // search) and the concepts' keywords in lower case.
  std::size_t longest_vocab_key = 0;
  std::vector<std::vector<std::string>> lowered_keywords;
};

// Unicode lower case, without the round trip through ICU for ASCII text.
std::string lower_text(std::string_view text);

std::vector<OrtTokenizerConcept> default_semantic_concepts();
std::unordered_map<std::string, float> default_lexical_boosts();

// The own form, or a published tokenizer.json converted into it.
core::Result<OrtTokenizerAsset> parse_ort_tokenizer_asset_content(std::string_view content);
// Reads a tokenizer file; nullopt when it is missing, unreadable, not UTF-8 or does not parse.
std::optional<OrtTokenizerAsset> load_ort_tokenizer_asset_file(const std::string& path);
// The process-wide asset, loaded once from the file the finder names; nullptr when absent.
const OrtTokenizerAsset* ort_tokenizer_asset();

// Terms of a text: cut at white space and the separator punctuation, pieces of two or more characters.
std::vector<std::string> tokenize_rag_query(std::string_view text);
std::optional<std::int64_t> tokenizer_vocab_id(const OrtTokenizerAsset& asset, std::string_view token);
// Concepts the text speaks of, ordered by label. `asset` null means no asset (built-in rules only).
std::vector<std::pair<std::string, float>> semantic_alias_matches(std::string_view text,
                                                                  const OrtTokenizerAsset* asset);
// Same, with the process-wide asset.
std::vector<std::pair<std::string, float>> semantic_alias_matches(std::string_view text);
// The longest sequence a model run is given: a tokenizer file may ask for any length, and a run
// allocates its ids for every text of a chunk up front.
inline constexpr std::size_t kMaxTokenSequenceLength = 65536;
// Token ids of exactly the asset's sequence length.
std::vector<std::int64_t> tokenize_text_with_asset(std::string_view text, const OrtTokenizerAsset& asset);
std::size_t tokenizer_sequence_length(const OrtTokenizerAsset& asset);
std::int64_t tokenizer_pad_id(const OrtTokenizerAsset& asset);

}  // namespace vessa::viewpoint_store::rag
