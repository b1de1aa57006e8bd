#pragma once
// Small UTF-8 helpers for the search: texts are handled as Unicode scalar values.
#include <string>
#include <string_view>
#include <vector>

namespace vessa::viewpoint_store::rag::unicode {
// Decodes UTF-8; an invalid byte becomes U+FFFD.
std::vector<char32_t> decode(std::string_view text);
void append(std::string& out, char32_t c);
std::string encode(const std::vector<char32_t>& chars, std::size_t begin, std::size_t end);
inline std::string encode(const std::vector<char32_t>& chars) { return encode(chars, 0, chars.size()); }
// The Unicode White_Space property.
bool is_white_space(char32_t c);
// ASCII letters and digits and U+4E00..U+9FA5: the characters the trigram and character features keep.
inline bool is_kept_char(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
         (c >= 0x4E00 && c <= 0x9FA5);
}
// Words split at white space, joined with single spaces, at most `max_chars` characters of it.
std::string collapse_white_space(std::string_view text, std::size_t max_chars = static_cast<std::size_t>(-1));
}  // namespace vessa::viewpoint_store::rag::unicode
