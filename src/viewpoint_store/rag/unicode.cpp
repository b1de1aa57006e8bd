#include "viewpoint_store/rag/unicode.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "core/text.hpp"

namespace vessa::viewpoint_store::rag::unicode {

std::string collapse_white_space(std::string_view text, std::size_t max_chars) {
  std::string out;
  bool pending_space = false;
  std::size_t count = 0;
  for (char32_t c : core::text::decode_utf8(text)) {
    if (count >= max_chars) break;
    if (core::text::is_white_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      if (++count >= max_chars) break;
    }
    pending_space = false;
    core::text::append_utf8(out, c);
    ++count;
  }
  return out;
}

namespace {
// Characters that are their own NFC and never combine with a neighbour: below the first combining
// mark (Latin, Greek, Cyrillic letters already composed), and the CJK block from U+3000 to U+9FFF
// without the two combining kana marks.
bool nfc_stable(char32_t c) {
  return c < 0x0300 || (c >= 0x3000 && c <= 0x9FFF && c != 0x3099 && c != 0x309A);
}
}  // namespace

std::string to_nfc(std::string_view text) {
  // Most texts hold only characters that cannot change; they skip the conversion.
  if (!core::text::is_valid_utf8(text)) return std::string(text);
  bool stable = true;
  for (std::size_t i = 0; i < text.size() && stable;) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    char32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    stable = nfc_stable(cp);
    i += n;
  }
  if (stable) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || nfc == nullptr) return std::string(text);
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (nfc->isNormalized(source, status) && U_SUCCESS(status)) return std::string(text);
  status = U_ZERO_ERROR;
  icu::UnicodeString normalized = nfc->normalize(source, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

}  // namespace vessa::viewpoint_store::rag::unicode
