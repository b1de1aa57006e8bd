// The search tokenizer over arbitrary text, and the tokenizer asset reader over arbitrary asset files
// (an asset that reads is then used to tokenize).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "viewpoint_store/rag/tokenizer.hpp"

namespace rag = vessa::viewpoint_store::rag;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vessa::fuzz::Input input(data, size);
  const bool asset_mode = input.byte() & 1;
  if (asset_mode) {
    const std::string_view asset_text = input.part();
    const std::string_view text = input.rest();
    auto asset = rag::parse_ort_tokenizer_asset_content(asset_text);
    // Longer sequences are refused by the embedder before any run, as here.
    if (!asset || rag::tokenizer_sequence_length(*asset) > rag::kMaxTokenSequenceLength) return 0;
    auto ids = rag::tokenize_text_with_asset(text, *asset);
    if (ids.size() != rag::tokenizer_sequence_length(*asset)) std::abort();  // fixed length, always
    return 0;
  }
  const std::string_view text = input.rest();
  (void)rag::tokenize_rag_query(text);
  (void)rag::lower_text(text);
  (void)rag::semantic_alias_matches(text);
  return 0;
}
