#include "paper_engine/converter/bidi.hpp"

#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/ushape.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "core/text.hpp"
#include "paper_engine/text.hpp"

namespace vessa::paper_engine::converter {
namespace {

bool rtl_letter(char32_t c) {
  const auto d = u_charDirection(static_cast<UChar32>(c));
  return d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC;
}

bool is_alef(char32_t c) { return c == 0x0622 || c == 0x0623 || c == 0x0625 || c == 0x0627; }

// The two halves of one glyph: side by side and equally wide (the library splits a glyph's width
// evenly between its characters), unlike two glyphs of their own.
bool one_glyph(const PlacedChar& a, const PlacedChar& b) {
  const double wa = a.r - a.l, wb = b.r - b.l;
  const double tolerance = 1e-3 * std::max(1.0, std::max(wa, wb));
  return wa > 0 && std::abs(wa - wb) <= tolerance && std::abs(a.r - b.l) <= tolerance;
}

// Arabic presentation forms: Forms-A (U+FB50..U+FDFF) and Forms-B (U+FE70..U+FEFF).
bool presentation_form(UChar c) { return (c >= 0xFB50 && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFE); }

// The line's presentation forms as the letters they show, in visual order; nullopt leaves the line
// as it is (no forms, or the library failed).
std::optional<std::vector<UChar>> unshaped(const std::vector<UChar>& src, std::int32_t len) {
  if (std::none_of(src.begin(), src.begin() + len, presentation_form)) return std::nullopt;
  const std::uint32_t options = U_SHAPE_LETTERS_UNSHAPE | U_SHAPE_TEXT_DIRECTION_VISUAL_LTR | U_SHAPE_LAMALEF_RESIZE;
  // A ligature becomes two letters: the text at most doubles.
  std::vector<UChar> out(static_cast<std::size_t>(len) * 2 + 1);
  UErrorCode err = U_ZERO_ERROR;
  const std::int32_t n = u_shapeArabic(src.data(), len, out.data(), static_cast<std::int32_t>(out.size()), options, &err);
  if (U_FAILURE(err) || n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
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

std::string visual_word(const std::vector<PlacedChar>& chars) {
  std::vector<char32_t> cps;
  cps.reserve(chars.size());
  for (const auto& pc : chars) cps.push_back(pc.c);
  if (chars.size() > 1 && chars.front().l > chars.back().l) {
    std::reverse(cps.begin(), cps.end());
  } else {
    for (std::size_t i = 0; i + 1 < chars.size(); ++i) {
      if (chars[i].c == 0x0644 && is_alef(chars[i + 1].c) && one_glyph(chars[i], chars[i + 1])) {
        std::swap(cps[i], cps[i + 1]);
        ++i;
      }
    }
  }
  std::string out;
  for (char32_t c : cps) core::text::append_utf8(out, c);
  return out;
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
  if (auto letters = unshaped(src, len16)) {
    src = std::move(*letters);
    len16 = static_cast<std::int32_t>(src.size());
    src.push_back(0);
  }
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
