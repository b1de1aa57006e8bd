/*
 * Turns the raw bytes of a feed into UTF-8 whatever charset they came in. feed_text_as_utf8 looks
 * first for a byte-order mark or the zero-byte pattern of UTF-16, then strictly tries the HTTP
 * charset, the one in the XML declaration, UTF-8 and windows-1252, and takes the first that fits.
 * content_type_charset extracts the HTTP label from a header. Conversion goes through ICU, except
 * for UTF-8, and bad input ends in replacement characters rather than an error.
 */
#include "scheduler/feed_charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <optional>
#include <vector>

#include "core/text.hpp"

namespace vessa::scheduler {
namespace {

// Maps aliases to one spelling, which the comparisons with "utf-8" and "windows-1252" below depend
// on. Latin-1 and ASCII become windows-1252 and the older GB names become gb18030, supersets that
// also cover the extra characters mislabelled pages use. Surrounding quotes are removed, as
// content_type_charset leaves them on.
std::string normalised_label(std::string_view label) {
  std::string l = core::text::ascii_lower(core::text::trim(label));
  if (l.size() >= 2 && (l.front() == '"' || l.front() == '\'') && l.back() == l.front()) l = l.substr(1, l.size() - 2);
  static constexpr std::string_view kWestern[] = {"iso-8859-1", "iso8859-1", "iso_8859-1", "latin1",   "latin-1",
                                                  "l1",         "cp819",     "ibm819",     "us-ascii", "ascii",
                                                  "cp1252",     "x-cp1252",  "windows-1252"};
  for (auto w : kWestern)
    if (l == w) return "windows-1252";
  if (l == "utf8") return "utf-8";
  if (l == "gb2312" || l == "gbk" || l == "x-gbk" || l == "gb_2312-80") return "gb18030";
  return l;
}

// Strict conversion: nullopt when the label is unknown or a byte sequence is not of that charset.
// Not strict: such sequences become U+FFFD.
std::optional<std::string> decode(std::string_view bytes, const std::string& label, bool strict = true) {
  if (label == "utf-8") {
    if (!core::text::is_valid_utf8(bytes)) return strict ? std::nullopt : std::optional(core::text::lossy_utf8(bytes));
    return std::string(bytes);
  }
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(label.c_str(), &status);
  if (U_FAILURE(status) || converter == nullptr) return std::nullopt;
  // ICU substitutes bad sequences by default; the stop callback turns them into a failure status,
  // so that the caller can try another label.
  if (strict) ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  std::vector<UChar> wide(bytes.size() + 1);
  int32_t length = ucnv_toUChars(converter, wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                                 static_cast<int32_t>(bytes.size()), &status);
  // On overflow ICU still returns the length it needs, so one retry with that size is enough.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    wide.resize(static_cast<std::size_t>(length) + 1);
    length = ucnv_toUChars(converter, wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                           static_cast<int32_t>(bytes.size()), &status);
  }
  ucnv_close(converter);
  if (U_FAILURE(status)) return std::nullopt;
  // A UTF-16 unit takes at most 3 bytes in UTF-8, and a surrogate pair takes 4 for its two units,
  // so the buffer cannot be too small: 10 units get 31 bytes.
  std::string out(static_cast<std::size_t>(length) * 3 + 1, '\0');
  int32_t written = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &written, wide.data(), length, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// The encoding pseudo-attribute of an XML declaration at the very start, else "".
std::string declared_encoding(std::string_view bytes) {
  if (!bytes.starts_with("<?xml")) return {};
  std::size_t end = bytes.find("?>");
  // A declaration that does not close within the first 512 bytes is ignored.
  if (end == std::string_view::npos || end > 512) return {};
  std::string_view decl = bytes.substr(0, end);
  std::size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return {};
  // The value may stand in either kind of quote and must close with the same one:
  // encoding='koi8-r' gives koi8-r.
  at = decl.find_first_of("\"'", at);
  if (at == std::string_view::npos) return {};
  std::size_t close = decl.find(decl[at], at + 1);
  if (close == std::string_view::npos) return {};
  return std::string(decl.substr(at + 1, close - at - 1));
}

}  // namespace

std::string content_type_charset(std::string_view content_type) {
  std::string lower = core::text::ascii_lower(content_type);
  // The offset is found in the lowercase copy and applied to the original. In "text/xml;
  // Charset=UTF-8; x=1" the match is at 10, so the value starts at 18 and ends at the semicolon.
  std::size_t at = lower.find("charset=");
  if (at == std::string::npos) return {};
  std::string_view value = std::string_view(content_type).substr(at + 8);
  value = value.substr(0, value.find(';'));
  return std::string(core::text::trim(value));
}

std::string feed_text_as_utf8(std::string_view bytes, std::string_view http_charset) {
  auto starts = [&](std::string_view prefix) { return bytes.starts_with(prefix); };
  using namespace std::string_view_literals;
  // A byte-order mark decides alone.
  if (starts("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    return core::text::lossy_utf8(bytes);
  }
  struct Mark {
    std::string_view bytes;
    const char* label;
    std::size_t skip;
  };
  // The UTF-32LE mark must precede the UTF-16LE one, which is its first two bytes. The last two
  // entries are "<?" in UTF-16 without a mark, so nothing is skipped. The sv suffix keeps the
  // embedded zero bytes.
  const Mark marks[] = {
      {"\xFF\xFE\x00\x00"sv, "utf-32le", 4}, {"\x00\x00\xFE\xFF"sv, "utf-32be", 4}, {"\xFF\xFE"sv, "utf-16le", 2},
      {"\xFE\xFF"sv, "utf-16be", 2},         {"<\0?\0"sv, "utf-16le", 0},          {"\0<\0?"sv, "utf-16be", 0},
  };
  for (const auto& mark : marks) {
    if (!starts(mark.bytes)) continue;
    std::string_view rest = bytes.substr(mark.skip);
    if (auto text = decode(rest, mark.label)) return *text;
    // A cut or odd body: what can be read, with replacement characters where it cannot.
    if (auto text = decode(rest, mark.label, false)) return *text;
    // Reached when neither conversion gave a result; the labels below are then tried on the whole
    // input.
    break;
  }

  // Candidates in order of preference. An unknown label or a body that does not fit it simply
  // moves on to the next.
  std::vector<std::string> labels;
  const std::string http = normalised_label(http_charset);
  const std::string declared = normalised_label(declared_encoding(bytes));
  // Servers label everything Latin-1 by default; a body that is valid UTF-8 is not Latin-1 text.
  if (!http.empty() && !(http == "windows-1252" && core::text::is_valid_utf8(bytes))) labels.push_back(http);
  if (!declared.empty()) labels.push_back(declared);
  labels.push_back("utf-8");
  labels.push_back("windows-1252");
  for (const auto& label : labels) {
    if (auto text = decode(bytes, label)) return *text;
  }
  return core::text::lossy_utf8(bytes);
}

}  // namespace vessa::scheduler
