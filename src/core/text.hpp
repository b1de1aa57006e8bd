#pragma once
// Text helpers on UTF-8 strings, counted in Unicode scalar values.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vessa::core::text {
// Trims characters with the Unicode White_Space property from both ends / one end.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
bool is_blank(std::string_view s);  // empty once trimmed
std::size_t char_count(std::string_view s);
// The first `n` scalar values.
std::string take_chars(std::string_view s, std::size_t n);
// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
std::string path_text(const std::filesystem::path& path);
// Full Unicode case mapping (ICU, root locale).
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// Appends the UTF-8 bytes of one scalar value.
void append_utf8(std::string& out, char32_t c);
// The scalar values of a text; invalid sequences become U+FFFD exactly as in lossy_utf8.
std::u32string decode_utf8(std::string_view bytes);
std::string encode_utf8(std::u32string_view chars);
// The Unicode White_Space property, the one trim uses.
bool is_white_space(char32_t c);
// Only A-Z changed; every other byte kept.
std::string ascii_lower(std::string_view s);
// Every occurrence of `from`, left to right and not overlapping, becomes `to`; the inserted text is not
// searched again. An empty `from` matches nothing, so the text comes back unchanged.
std::string replace_all(std::string text, std::string_view from, std::string_view to);
// An unsigned decimal: one optional leading "+", then ASCII digits only; nothing for an empty text, any
// other character, or a value past 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text);
}  // namespace vessa::core::text
