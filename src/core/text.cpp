/*
 * Works on UTF-8 by stepping through it one scalar at a time. A single decoder reports how many
 * bytes to skip, the value and whether it was valid; trimming, counting, cutting, repairing and
 * validating are loops that advance by that length. It consumes at least one byte per step, so the
 * loops end on broken input too. Case mapping goes through ICU instead, while ASCII lowering,
 * replacing and number parsing work on plain bytes.
 */
#include "core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace vessa::core::text {

namespace {

struct Decoded {
  std::size_t length;  // bytes taken: the whole scalar, or the maximal invalid subpart (at least 1)
  char32_t scalar;     // U+FFFD when invalid
  bool valid;
};

// One step of UTF-8 decoding following the well-formed byte ranges of the Unicode standard, so an invalid
// sequence is cut at its maximal subpart exactly as standard lossy decoders do.
Decoded decode_at(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return {1, b0, true};
  int needed;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t value;
  // C0 and C1 are left out because they could only start overlong forms of ASCII; they fall to the
  // last branch with the stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    needed = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    needed = 2;
    value = b0 & 0x0F;
    // A smaller second byte would spell a value below U+0800, which has a shorter form; F0 below
    // has the same limit for values under U+10000.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    needed = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, 0xFFFD, false};
  }
  std::size_t k = i + 1;
  for (int n = 0; n < needed; ++n, ++k) {
    if (k >= s.size()) return {k - i, 0xFFFD, false};
    unsigned char b = byte(k);
    unsigned char min = n == 0 ? lo : 0x80, max = n == 0 ? hi : 0xBF;
    // The offending byte is not consumed, since it may start the next character: E2 82 41 gives an
    // invalid step of length 2, then a plain "A".
    if (b < min || b > max) return {k - i, 0xFFFD, false};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  return {k - i, value, true};
}

// Invalid bytes also carry U+FFFD but are not space, so trimming stops at them and keeps them.
bool is_space(const Decoded& d) { return d.valid && u_hasBinaryProperty(static_cast<UChar32>(d.scalar), UCHAR_WHITE_SPACE); }

}  // namespace

// The leading byte carries the high bits and each later byte six more: U+20AC becomes E2 82 AC.
// The value is not checked, so callers pass real scalars.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    Decoded d = decode_at(s, i);
    if (!is_space(d)) break;
    i += d.length;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // Walk forward so the end of the last non-space scalar is found without decoding backwards.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decode_at(s, i);
    i += d.length;
    if (!is_space(d)) end = i;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

// An invalid sequence counts as one, so the result equals the length of decode_utf8 for the same
// text.
std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    // ASCII needs no decoding; search ranks count every row's characters.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    i += decode_at(s, i).length;
  }
  return count;
}

// Cuts only between decoding steps, so no character is split; invalid bytes inside the kept part
// are copied unrepaired.
std::string take_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t taken = 0; taken < n && i < s.size(); ++taken) i += decode_at(s, i).length;
  return std::string(s.substr(0, i));
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // Only a first guess: one invalid byte turns into the three bytes of U+FFFD, so the result can
  // outgrow its input.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    Decoded d = decode_at(bytes, i);
    if (d.valid) out.append(bytes.substr(i, d.length));
    else append_utf8(out, 0xFFFD);
    i += d.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    Decoded d = decode_at(bytes, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    Decoded d = decode_at(bytes, i);
    out.push_back(d.scalar);
    i += d.length;
  }
  return out;
}

std::string encode_utf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

bool is_white_space(char32_t c) {
  // ASCII first: the search splits every indexed text on this.
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {
std::string from_unicode(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}
}  // namespace

// ICU maps the whole text, not byte by byte, so the length may change. The root locale keeps the
// result independent of the user's language settings.
std::string to_lower(std::string_view s) {
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  return from_unicode(text.toLower(icu::Locale::getRoot()));
}

std::string to_upper(std::string_view s) {
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  return from_unicode(text.toUpper(icu::Locale::getRoot()));
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  // The search resumes behind the inserted text; replacing "a" with "aa" would otherwise never
  // end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Checked after the sign is removed, so a lone "+" is refused as well.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently. With 1844674407370955161
    // read so far, a final 5 gives exactly the maximum and passes, while a 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace vessa::core::text
