#include "paper_engine/converter/bidi.hpp"

#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <memory>
#include <vector>

#include "paper_engine/text.hpp"

namespace vessa::paper_engine::converter {
namespace {

bool rtl_letter(char32_t c) {
  const auto d = u_charDirection(static_cast<UChar32>(c));
  return d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC;
}

struct BidiCloser {
  void operator()(UBiDi* b) const { ubidi_close(b); }
};

}  // namespace

bool has_right_to_left(std::string_view utf8) {
  // Every right-to-left letter is at or above U+0590, so plain ASCII and Latin text is skipped fast.
  bool high = false;
  for (char c : utf8) high = high || static_cast<unsigned char>(c) >= 0xD6;
  if (!high) return false;
  for (char32_t c : text::code_points(utf8)) {
    if (rtl_letter(c)) return true;
  }
  return false;
}

LogicalLine logical_order(std::string_view visual) {
  LogicalLine out{std::string(visual), false};
  if (!has_right_to_left(visual)) return out;
  UErrorCode err = U_ZERO_ERROR;
  std::int32_t len16 = 0;
  u_strFromUTF8(nullptr, 0, &len16, visual.data(), static_cast<std::int32_t>(visual.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return out;
  err = U_ZERO_ERROR;
  std::vector<UChar> src(static_cast<std::size_t>(len16) + 1);
  u_strFromUTF8(src.data(), len16 + 1, nullptr, visual.data(), static_cast<std::int32_t>(visual.size()), &err);
  if (U_FAILURE(err)) return out;
  // The line's direction: that of its first strong letter in logical order, which in visual order
  // is the rightmost one when that letter is right-to-left.
  bool rtl = false;
  for (std::int32_t i = len16; i-- > 0;) {
    const auto d = u_charDirection(src[static_cast<std::size_t>(i)]);
    if (d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC) {
      rtl = true;
      break;
    }
    if (d == U_LEFT_TO_RIGHT) break;
  }
  std::unique_ptr<UBiDi, BidiCloser> bidi(ubidi_open());
  if (!bidi) return out;
  ubidi_setReorderingMode(bidi.get(), UBIDI_REORDER_INVERSE_LIKE_DIRECT);
  ubidi_setPara(bidi.get(), src.data(), len16, rtl ? UBIDI_RTL : UBIDI_LTR, nullptr, &err);
  if (U_FAILURE(err)) return out;
  std::vector<UChar> dst(static_cast<std::size_t>(len16) * 2 + 8);
  const std::int32_t n = ubidi_writeReordered(bidi.get(), dst.data(), static_cast<std::int32_t>(dst.size()),
                                              UBIDI_DO_MIRRORING | UBIDI_REMOVE_BIDI_CONTROLS, &err);
  if (U_FAILURE(err)) return out;
  std::int32_t len8 = 0;
  u_strToUTF8(nullptr, 0, &len8, dst.data(), n, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return out;
  err = U_ZERO_ERROR;
  std::string utf8(static_cast<std::size_t>(len8), '\0');
  u_strToUTF8(utf8.data(), len8, nullptr, dst.data(), n, &err);
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return out;
  return LogicalLine{std::move(utf8), rtl};
}

}  // namespace vessa::paper_engine::converter
