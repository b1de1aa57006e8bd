/*
 * Trims, counts, cuts and case-maps UTF-8 text. Trimming decodes whole characters through ICU and
 * returns views into the caller's buffer, which must outlive them. Counting and cutting look only
 * at lead bytes, while case mapping goes through a UTF-16 string and returns a new one.
 */
#include "paper_engine/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace vessa::paper_engine::uni {
namespace {
// ICU's decoding macros give a negative value for ill-formed bytes; these count as non-space, so
// trimming stops there.
bool is_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }
}  // namespace

std::string_view trim_start(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < n) {
    // U8_NEXT moves i past the character, so its start is kept for the cut.
    std::int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (!is_space(c)) return s.substr(static_cast<std::size_t>(at));
  }
  return s.substr(s.size());
}

std::string_view trim_end(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  auto i = static_cast<std::int32_t>(s.size());
  while (i > 0) {
    std::int32_t end = i;
    UChar32 c;
    U8_PREV(p, 0, i, c);
    if (!is_space(c)) return s.substr(0, static_cast<std::size_t>(end));
  }
  return s.substr(0, 0);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }
bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted: "é" (C3 A9) gives 1.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::string take_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, seen = 0;
  while (i < s.size()) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stopping at the next lead byte keeps the last character whole: one character of "éa" is 2
      // bytes.
      if (seen == n) break;
      ++seen;
    }
    ++i;
  }
  return std::string(s.substr(0, i));
}

std::string to_lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string to_upper(std::string_view s) {
  std::string out;
  // The root locale keeps results independent of the system language. The length may change: "ß"
  // becomes "SS".
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}
}  // namespace vessa::paper_engine::uni
