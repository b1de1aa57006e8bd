#pragma once
// Character rules of the search; texts are handled as Unicode scalar values (core/text.hpp).
#include <cstddef>
#include <string>
#include <string_view>

namespace vessa::viewpoint_store::rag::unicode {
// ASCII letters and digits and U+4E00..U+9FA5: the characters the trigram and character features keep.
inline bool is_kept_char(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
         (c >= 0x4E00 && c <= 0x9FA5);
}
// Words split at white space, joined with single spaces, at most `max_chars` characters of it.
std::string collapse_white_space(std::string_view text, std::size_t max_chars = static_cast<std::size_t>(-1));
// The text in Unicode NFC, so that composed and decomposed letters index and match alike. Text that
// is not valid UTF-8 comes back unchanged.
std::string to_nfc(std::string_view text);
}  // namespace vessa::viewpoint_store::rag::unicode
