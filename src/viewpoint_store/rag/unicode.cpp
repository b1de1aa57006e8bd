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

std::string to_nfc(std::string_view text) {
  // ASCII is already in NFC; most texts take this path.
  bool ascii = true;
  for (unsigned char c : text)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii || !core::text::is_valid_utf8(text)) return std::string(text);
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
