/*
 * Recognises the small textual forms of a scientific paper, such as numbered headings, captions,
 * notes, bibliography markers, author lines and identifiers. The functions share no mutable state;
 * the patterns are constants compiled on first use and then kept. The mark splitters try one or
 * two patterns and hand back the mark and the rest, or the whole text without a mark. Title tests
 * pass through prepare_title first, because their patterns are written in lower case. Beside these
 * stand character-level helpers that decode UTF-8 by hand or through ICU to tidy spacing, escape
 * HTML and judge names.
 */
#include "paper_engine/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "paper_engine/regex.hpp"

namespace vessa::paper_engine::text {
namespace {

// Four separate forms: "3.2 Methods", a number alone such as "3.", a capital letter or Roman
// numeral closed by '.' or ')' as in "A. Proofs", and a Chinese numeral followed by 、.
// split_heading looks the groups up by name, so both must change together.
const Regex& heading_re() {
  static const Regex re(
      R"(^\s*(?:(?P<num>\d+(?:\.\d+)*)\.?\s+(?P<num_title>\S.*)|(?P<num_only>\d+(?:\.\d+)*)\.?\s*$|(?P<letter>[A-Z]|[IVXLC]+)[.)]\s+(?P<letter_title>\S.*)|(?P<cn>[一二三四五六七八九十]+)、\s*(?P<cn_title>.*))$)");
  return re;
}
const Regex& bare_heading_re() {
  static const Regex re(R"(^(?P<bare>[A-HJ-Z])\s+(?P<bare_title>[A-Z0-9].*)$)");
  return re;
}
// Group 1 is the number, which may carry its full stop ("Figure 3. Results" yields "3."), and
// group 2 is the caption body. split_caption passes group 1 to normalize_asset_number, which drops
// the stop.
const Regex& caption_re() {
  static const Regex re(
      // Chinese and Korean labels, bracketed labels ("[표 1]") and chapter numbering ("Figure 1-2",
      // "Table 2.1") too: each is the caption's own label, which the reader writes once.
      R"((?i)^\s*[\[【(（<〈《［]?\s*(?:fig(?:ure)?s?\.?|tables?|tab\.|图|表|그림|표)\s*)"
      R"((\d{1,3}(?:[.\-–]\d{1,3})?[a-z]?\.?|[ivxlcdm]{1,8})\s*[\]】)）>〉》］]?\s*(?:[:.\-–：]\s*)?(.*)$)");
  return re;
}
const Regex& asset_number_re() {
  static const Regex re(R"(^\d{1,3}(?:[.\-–]\d{1,3})?[a-z]?$)");
  return re;
}
// A digit mark needs white space after it, while a symbol may touch the text. The symbol class
// lists the same characters as is_note_symbol, so a new symbol belongs in both.
const Regex& footnote_re() {
  static const Regex re(R"(^\s*(?:(?P<number>\d{1,3})\s+|(?P<symbol>[∗*†‡§¶⋆※])\s*)(?P<body>\S.*)$)");
  return re;
}
const Regex& footnote_url_re() {
  static const Regex re(R"(^\s*(?P<number>\d{1,3})(?P<body>https?://\S.*)$)");
  return re;
}
const Regex& leading_mark_re() {
  static const Regex re(R"(^\d{1,3}[A-Z][a-z])");
  return re;
}
const Regex& trailing_mark_re() {
  static const Regex re(R"(^(.*[a-z])(\d{1,2})([.,;:]?)$)");
  return re;
}
const Regex& bib_marker_re() {
  static const Regex re(R"(^\s*(?:\[(\d{1,4})\]|(\d{1,3})\.)\s*)");
  return re;
}
const Regex& run_in_re() {
  static const Regex re(R"((?i)^\s*(?P<label>acknowledge?ments?)\s*[:.]?\s+(?P<body>\S.*)$)");
  return re;
}
const Regex& equation_number_re() {
  static const Regex re(R"(\((\d{1,3}[a-z]?)\)\s*$)");
  return re;
}
// Open at the end, so "references and notes" matches too. The back-matter pattern works the same
// way, whereas the common section titles are closed and allow only a tail after a colon.
const Regex& bibliography_re() {
  static const Regex re(
      R"(^(references|bibliography|works cited|literature cited|bibliographie|literaturverzeichnis|参考文献))");
  return re;
}
const Regex& back_matter_re() {
  static const Regex re(
      R"(^(?:acknowledg(?:e)?ments?|appendix|supplement(?:al|ary)|authors?'? contributions?|declarations?|declaration of competing interests?|competing interests?|conflicts? of interests?|funding|financial support|data availability(?: statement)?|ethic(?:al)? (?:approval|statement)|code availability|致谢|附录|补充材料|补充信息|补充数据|作者贡献|利益冲突))");
  return re;
}
const Regex& common_section_re() {
  static const Regex re(
      R"(^(?:introduction|related works?|background|preliminar(?:y|ies)|(?:proposed |our )?(?:method(?:s|ology)?|approach)|(?:model(?:ling)? )?architecture|experiments?(?: and results)?|experimental (?:setup|results|evaluation)|results(?: and discussion)?|evaluation|conclusions?|concluding remarks|discussion|problem (?:formulation|statement|setup|setting)|overview|system description|implementation|datasets?|analysis|proofs?|notation|definitions?|theory|applications?|simulations?|limitations|future work|materials and methods|setup|motivation|致谢|附录|引言|绪论|相关工作|研究背景|背景|方法|实验|结论|总结|讨论|参考文献|摘要)(?:\s*[:：].*)?$)");
  return re;
}
const Regex& arxiv_re() {
  static const Regex re(R"((?i)arxiv[:\s]*(\d{4}\.\d{4,5}(?:v\d+)?)|arxiv\.org/abs/(\d{4}\.\d{4,5}(?:v\d+)?))");
  return re;
}
const Regex& doi_re() {
  static const Regex re(R"(\b(10\.\d{4,9}/[^\s,;"'<>]+))");
  return re;
}
const Regex& url_re() {
  static const Regex re(R"(https?://[^\s<>"']+)");
  return re;
}

std::string owned(std::optional<std::string_view> v) { return v ? std::string(*v) : std::string(); }

std::string trimmed(std::string_view s) { return std::string(core::text::trim(s)); }

// Trim, drop trailing colons (ASCII and full-width), lower-case: how title word lists are compared.
std::string prepare_title(std::string_view text) {
  std::string t = trimmed(text);
  // Repeats because the two colons can be mixed; the full-width one is three bytes in UTF-8, so it
  // is compared and removed as three.
  for (;;) {
    if (!t.empty() && t.back() == ':') {
      t.pop_back();
    } else if (t.size() >= 3 && t.compare(t.size() - 3, 3, "\xEF\xBC\x9A") == 0) {
      t.resize(t.size() - 3);
    } else {
      break;
    }
  }
  return core::text::to_lower(t);
}

std::string strip_trailing(std::string s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.pop_back();
  return s;
}

std::optional<std::int64_t> roman_digit(char c) {
  switch (c) {
    case 'C': return 100;
    case 'D': return 500;
    case 'I': return 1;
    case 'L': return 50;
    case 'M': return 1000;
    case 'V': return 5;
    case 'X': return 10;
    default: return std::nullopt;
  }
}

std::string roman_canonical(std::int64_t value) {
  static const std::pair<std::int64_t, const char*> table[] = {
      {1000, "M"}, {900, "CM"}, {500, "D"}, {400, "CD"}, {100, "C"}, {90, "XC"}, {50, "L"},
      {40, "XL"},  {10, "X"},   {9, "IX"},  {5, "V"},    {4, "IV"},  {1, "I"}};
  std::string out;
  for (const auto& [v, s] : table) {
    while (value >= v) {
      out += s;
      value -= v;
    }
  }
  return out;
}

}  // namespace

// An ill-formed sequence becomes U+FFFD instead of failing the call.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::int32_t i = 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
  }
  return out;
}

bool is_note_symbol(char32_t c) {
  switch (c) {
    case U'\u2217': case U'*': case U'\u2020': case U'\u2021':
    case U'\u00A7': case U'\u00B6': case U'\u22C6': case U'\u203B':
      return true;
    default:
      return false;
  }
}

bool is_alphanumeric(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  if (u_isUAlphabetic(cp)) return true;
  auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

namespace {
// Decodes the well-formed UTF-8 character at text[i] (no overlong form, no surrogate, nothing past
// U+10FFFF); answers its length, 0 for a broken sequence.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char c = byte(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t length = 0;
  char32_t least = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2, least = 0x80, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3, least = 0x800, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4, least = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  // Checked before the continuation bytes are read, because byte(k) does no bounds test.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  // `least` is the smallest value that needs this length. E0 80 AF decodes to 0x2F, below 0x800,
  // and is refused as overlong; ED A0 80 decodes to the surrogate 0xD800.
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

// White space as the paper reader's patterns have always meant it by "\s" (Unicode mode): the
// ASCII controls tab to carriage return, NEL, the Mongolian vowel separator, and every character
// of category Zs, Zl or Zp.
bool is_pattern_space(char32_t c) {
  if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return true;
  if (c < 0x85) return false;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x180E: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}
}  // namespace

// One pass: a run of white space just before "," or ";" is dropped. Text that is not well-formed
// UTF-8 comes back as it was, as the earlier pattern-based form answered it.
std::string tidy_spacing(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t run_start = std::string_view::npos;  // where the white space before i began in text
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t length = decode_utf8(text, i, cp);
    if (length == 0) return std::string(text);
    if (is_pattern_space(cp)) {
      if (run_start == std::string_view::npos) run_start = i;
    } else {
      // White space is held back until the next character decides: in "a , b" the first space is
      // dropped before the comma and the second is copied before the b.
      if (run_start != std::string_view::npos && cp != ',' && cp != ';') out.append(text.substr(run_start, i - run_start));
      run_start = std::string_view::npos;
      out.append(text.substr(i, length));
    }
    i += length;
  }
  if (run_start != std::string_view::npos) out.append(text.substr(run_start));
  return out;
}

namespace {
// Code points an HTML parser reports as errors: C0 controls other than tab, line feed, form feed and
// carriage return, DEL and the C1 controls, and the noncharacters. Broken fonts map glyphs to them.
bool html_forbidden(char32_t cp) {
  if (cp < 0x20) return cp != 0x09 && cp != 0x0A && cp != 0x0C && cp != 0x0D;
  if (cp >= 0x7F && cp <= 0x9F) return true;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return true;
  // The mask ignores the plane and the lowest bit, so one test catches the last two code points of
  // each plane: 0x1FFFE and 0x1FFFF both give 0xFFFE.
  return (cp & 0xFFFE) == 0xFFFE;
}
}  // namespace

// Expects raw text: an ampersand that already begins an entity is escaped again. Forbidden code
// points are dropped. The apostrophe stays as it is, so attribute values made with this need
// double quotes.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
          if (!html_forbidden(c)) out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (length == 1 || i + length > text.size()) {  // not a lead byte: kept as it came
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t cp = c & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!html_forbidden(cp)) out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

// The ellipsis counts towards the limit: "abcdefg" cut to 5 is "abcd…". The test for 0 keeps
// max_chars - 1 from wrapping round.
std::string cut(std::string_view text, std::size_t max_chars) {
  if (core::text::char_count(text) <= max_chars) return std::string(text);
  std::string out = max_chars == 0 ? std::string() : core::text::take_chars(text, max_chars - 1);
  out += "\u2026";
  return out;
}

// Answers the separator for joining two runs of text. It is a space only when `previous` ends in a
// note symbol that does not directly follow a letter or digit, and `next` starts with one: "∗" and
// "Equal" get a space, while a word ending in "∗" gets none.
std::string run_glue(std::string_view previous, std::string_view next) {
  auto prev = code_points(core::text::trim_end(previous));
  if (prev.empty()) return "";
  if (!is_note_symbol(prev.back())) return "";
  if (prev.size() >= 2 && is_alphanumeric(prev[prev.size() - 2])) return "";
  if (next.empty()) return "";
  auto first = code_points(next.substr(0, std::min<std::size_t>(next.size(), 4)));
  if (!first.empty() && is_alphanumeric(first.front())) return " ";
  return "";
}

// Without a match the whole trimmed text is the title and the number is absent.
// `allow_bare_letter` lets the caller accept the looser "A Proofs" form, tried only after the
// stricter pattern failed.
Heading split_heading(std::string_view text, bool allow_bare_letter) {
  std::string t = trimmed(text);
  auto m = heading_re().find(t);
  if (!m && allow_bare_letter) m = bare_heading_re().find(t);
  if (!m) return Heading{std::nullopt, t};
  Heading h;
  for (const char* name : {"num", "num_only", "letter", "cn", "bare"}) {
    if (auto g = m->named(name)) {
      h.number = std::string(*g);
      break;
    }
  }
  for (const char* name : {"num_title", "letter_title", "cn_title", "bare_title"}) {
    if (auto g = m->named(name)) {
      h.title = trimmed(*g);
      break;
    }
  }
  return h;
}

// A label followed by something that is not a valid number, such as "Table iiii", comes back whole
// and without a number.
Caption split_caption(std::string_view text) {
  if (auto m = caption_re().find(text)) {
    if (auto number = normalize_asset_number(owned(m->group(1)))) {
      return Caption{number, trimmed(owned(m->group(2)))};
    }
  }
  return Caption{std::nullopt, trimmed(text)};
}

// Gives one spelling per number: "3A." becomes "3a" and "iv" becomes "IV". Digit forms are tried
// first, and what is left must be a proper Roman numeral.
std::optional<std::string> normalize_asset_number(std::string_view text) {
  std::string t = strip_trailing(trimmed(text), ".");
  std::string lower = core::text::to_lower(t);
  if (asset_number_re().is_match(lower)) return lower;
  std::string upper = core::text::to_upper(lower);
  auto digits = parse_roman(upper);
  if (!digits) return std::nullopt;
  std::int64_t value = 0;
  // A digit smaller than its right neighbour is subtracted: XIV gives 10 - 1 + 5 = 14.
  for (std::size_t i = 0; i < digits->size(); ++i) {
    std::int64_t d = (*digits)[i];
    if (i + 1 < digits->size() && d < (*digits)[i + 1]) {
      value -= d;
    } else {
      value += d;
    }
  }
  // Empty text gets this far with the value 0, since parse_roman accepts it, and is refused here.
  if (value <= 0 || value >= 4294967296LL) return std::nullopt;
  // Writing the value out again rejects forms that merely add up: IIII gives 4, whose proper form
  // is IV.
  if (roman_canonical(value) != upper) return std::nullopt;
  return upper;
}

// Yields the value of each letter in order, not their sum. Only capitals are known, so the caller
// must upper-case first.
std::optional<std::vector<std::int64_t>> parse_roman(std::string_view text) {
  std::vector<std::int64_t> out;
  for (char c : text) {
    auto d = roman_digit(c);
    if (!d) return std::nullopt;
    out.push_back(*d);
  }
  return out;
}

std::pair<std::optional<std::string>, std::string> split_footnote(std::string_view text) {
  auto m = footnote_re().find(text);
  if (!m) m = footnote_url_re().find(text);
  if (!m) return {std::nullopt, trimmed(text)};
  std::optional<std::string> mark;
  if (auto n = m->named("number")) {
    mark = std::string(*n);
  } else if (auto s = m->named("symbol")) {
    mark = std::string(*s);
  }
  return {mark, owned(m->named("body"))};
}

namespace {
const Regex& leading_note_number_re() {
  static const Regex re(R"(^\s*(\d{1,3})(\)|\s))");
  return re;
}

bool is_space_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the note numbered `next` begins after `from`: "{next})" after white space, or "{next} "
// followed by a non-digit after the end of a sentence.
std::optional<std::size_t> next_numbered_note(std::string_view t, std::size_t from, std::uint64_t next, bool paren) {
  const std::string number = std::to_string(next);
  for (std::size_t at = t.find(number, from); at != std::string_view::npos; at = t.find(number, at + 1)) {
    // White space before the number keeps 2 from being found inside 12.
    if (at == 0 || !is_space_byte(t[at - 1])) continue;
    const std::size_t after = at + number.size();
    if (after >= t.size()) continue;
    if (paren) {
      if (t[after] == ')') return at;
      continue;
    }
    if (!is_space_byte(t[after]) || after + 1 >= t.size() || (t[after + 1] >= '0' && t[after + 1] <= '9')) continue;
    // In the plain style a number counts only after a finished sentence, so "see Table 2 for" is
    // no cut while "data. 2 See" is.
    std::string_view before = core::text::trim_end(t.substr(0, at));
    if (before.empty()) continue;
    const char last = before.back();
    if (last == '.' || last == '!' || last == '?' || last == ')' || before.ends_with("\u3002")) return at;
  }
  return std::nullopt;
}
}  // namespace

// Splits notes that were run together: "1 First note. 2 Second note." gives two. The first mark
// sets the style, "1)" or "1 ", and the next number must be exactly one higher, so the chain ends
// at a gap. The result has at least one element; empty text gives one empty string.
std::vector<std::string> split_merged_notes(std::string_view text) {
  std::string_view t = core::text::trim(text);
  std::vector<std::size_t> cuts;
  if (auto m = leading_note_number_re().find(t)) {
    std::uint64_t number = std::stoull(owned(m->group(1)));
    const bool paren = owned(m->group(2)) == ")";
    std::size_t from = m->end();
    while (auto at = next_numbered_note(t, from, number + 1, paren)) {
      cuts.push_back(*at);
      from = *at + 1;
      ++number;
    }
  } else {
    auto cps = code_points(t);
    if (!cps.empty() && is_note_symbol(cps.front())) {
      // Counts bytes while k counts code points, because the cuts index into t. Adding the
      // re-encoded length keeps the two in step for well-formed UTF-8.
      std::size_t offset = 0;
      for (std::size_t k = 0; k < cps.size(); ++k) {
        std::string one;
        core::text::append_utf8(one, cps[k]);
        // A symbol after white space, followed by a word: the next note's mark, not an author's.
        if (k > 0 && is_note_symbol(cps[k]) && core::text::is_white_space(cps[k - 1]) && k + 1 < cps.size() &&
            (is_alphanumeric(cps[k + 1]) || (core::text::is_white_space(cps[k + 1]) && k + 2 < cps.size() && is_alphanumeric(cps[k + 2])))) {
          cuts.push_back(offset);
        }
        offset += one.size();
      }
    }
  }
  std::vector<std::string> out;
  std::size_t begin = 0;
  for (std::size_t cut : cuts) {
    out.push_back(trimmed(t.substr(begin, cut - begin)));
    begin = cut;
  }
  out.push_back(trimmed(t.substr(begin)));
  return out;
}

// A leading number is accepted on its shape alone. A trailing one needs support: "method3." passes
// as a single digit before a full stop, but "layer12" only if "12" is among known_marks.
std::optional<DetachedMark> detached_note_mark(std::string_view text, const std::vector<std::string>& known_marks) {
  if (leading_mark_re().is_match(text)) {
    std::size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    DetachedMark d;
    d.kind = DetachedMark::Kind::Leading;
    d.mark = std::string(text.substr(0, n));
    d.rest = std::string(text.substr(n));
    return d;
  }
  if (auto m = trailing_mark_re().find(text)) {
    DetachedMark d;
    d.kind = DetachedMark::Kind::Trailing;
    d.before = owned(m->group(1));
    d.mark = owned(m->group(2));
    d.punctuation = owned(m->group(3));
    bool known = false;
    for (const auto& k : known_marks) {
      if (k == d.mark) known = true;
    }
    if (known || (d.mark.size() == 1 && d.punctuation == ".")) return d;
  }
  return std::nullopt;
}

// The number is given without its brackets or stop: "[12] Title" and "12. Title" both give "12"
// and "Title".
std::pair<std::optional<std::string>, std::string> split_bib_marker(std::string_view text) {
  auto m = bib_marker_re().find(text);
  if (!m) return {std::nullopt, trimmed(text)};
  std::optional<std::string> number;
  if (auto g = m->group(1)) {
    number = std::string(*g);
  } else if (auto g2 = m->group(2)) {
    number = std::string(*g2);
  }
  return {number, trimmed(text.substr(m->end()))};
}

// "Acknowledgments: We thank" gives "Acknowledgments" and "We thank", without the colon. The label
// alone does not match, as a body is required.
std::optional<std::pair<std::string, std::string>> split_run_in_heading(std::string_view text) {
  auto m = run_in_re().find(text);
  if (!m) return std::nullopt;
  return std::make_pair(owned(m->named("label")), owned(m->named("body")));
}

// Only the end of the text counts, with at most three digits and an optional letter, so a
// four-digit year in brackets is not taken for a number.
std::optional<std::string> equation_number(std::string_view text) {
  auto m = equation_number_re().find(text);
  if (!m) return std::nullopt;
  return owned(m->group(1));
}

namespace {
// Lower-case words that stand between names and in affiliations without making a line prose.
bool is_name_connective(std::string_view word) {
  static constexpr std::string_view kWords[] = {"and", "und", "et", "of", "de", "del", "della", "der", "den", "des",
                                                "di", "da", "do", "dos", "du", "la", "le", "van", "von", "y", "e",
                                                "the", "for", "at", "in", "zu", "al", "bin", "ibn", "ter"};
  for (std::string_view w : kWords) {
    if (w == word) return true;
  }
  return false;
}
}  // namespace

// Weighs capitalised words against ordinary lower-case ones. "Department of Physics" has two
// capitals and a connective, which does not count, and passes; "We thank Bonn" has two capitals
// and one lower-case word, and fails. Mail addresses stay out of the count and decide only when no
// other word was counted.
bool has_name_form(std::string_view text) {
  std::string_view t = core::text::trim(text);
  if (t.empty() || core::text::char_count(t) > 300) return false;
  if (t.find("://") != std::string_view::npos) return false;
  // "Keywords: ...", "(Dated: ...)", "Abstract: ...": a label, not a name.
  if (t.find(':') != std::string_view::npos || t.find("\xEF\xBC\x9A") != std::string_view::npos) return false;
  std::size_t capital = 0, lower = 0, cased_letters = 0, caseless_letters = 0;
  bool last_lower = false, address = false;
  std::size_t from = 0;
  while (from < t.size()) {
    std::size_t to = from;
    while (to < t.size() && t[to] != ' ' && t[to] != '\t' && t[to] != '\n' && t[to] != '/') ++to;
    std::string_view token = t.substr(from, to - from);
    from = to + 1;
    if (token.empty()) continue;
    if (token.find('@') != std::string_view::npos) {  // a mail address
      address = true;
      continue;
    }
    std::string letters;
    std::optional<char32_t> first;
    for (char32_t c : code_points(token)) {
      // Only letters are collected, so "van," is looked up as "van" and a token of digits or
      // punctuation is passed over.
      if (!u_isUAlphabetic(static_cast<UChar32>(c))) continue;
      if (!first) first = c;
      if (u_isULowercase(static_cast<UChar32>(c)) || u_isUUppercase(static_cast<UChar32>(c))) {
        ++cased_letters;
      } else {
        ++caseless_letters;
      }
      core::text::append_utf8(letters, c);
    }
    if (!first) continue;
    const auto cp = static_cast<UChar32>(*first);
    if (u_isUUppercase(cp) || u_istitle(cp)) {
      ++capital;
      last_lower = false;
    } else if (u_isULowercase(cp)) {
      last_lower = true;
      if (!is_name_connective(core::text::to_lower(letters))) ++lower;
    }
  }
  // Scripts without case: names and affiliations are short and never end a sentence.
  if (caseless_letters > cased_letters) {
    return core::text::char_count(t) <= 60 && t.find("\xE3\x80\x82") == std::string_view::npos;
  }
  if (capital == 0 && lower == 0) return address;
  // At least three capitalised words are needed for each ordinary lower-case word: 3 against 1
  // passes, 2 against 1 does not.
  if (capital == 0 || lower * 3 > capital) return false;
  // "... and C. Li for their help." ends a sentence; "... Jones, C." ends with an initial.
  return !(t.back() == '.' && last_lower);
}

// has_name_form must hold first; then one sign of several names is enough: " & ", two commas or
// one of three note symbols. "Department of Physics, Bonn" has a single comma and no mark, so it
// is no author line.
bool is_author_line(std::string_view text) {
  std::string_view t = core::text::trim(text);
  if (core::text::char_count(t) > 300) return false;
  if (t.find("://") != std::string_view::npos) return false;
  // A sentence with two commas or a note mark is prose; an author line reads as names.
  if (!has_name_form(t)) return false;
  if (t.find(" & ") != std::string_view::npos) return true;
  std::size_t commas = 0;
  for (char c : t) commas += c == ',' ? 1 : 0;
  if (commas >= 2) return true;
  for (std::string_view sym : {"\u2217", "\u2020", "\u2021"}) {
    if (t.find(sym) != std::string_view::npos) return true;
  }
  return false;
}

// Compared as a whole, so "Abstract algebra" does not count while "ABSTRACT:" does.
bool is_abstract_heading(std::string_view text) {
  std::string t = prepare_title(text);
  return t == "abstract" || t == "summary" || t == "摘要";
}

bool is_bibliography_heading(std::string_view text) { return bibliography_re().is_match(prepare_title(text)); }
bool is_back_matter_title(std::string_view text) { return back_matter_re().is_match(prepare_title(text)); }
bool is_common_section_title(std::string_view text) { return common_section_re().is_match(prepare_title(text)); }

// The pattern has one group for the prefixed form and one for the web address, and a match sets
// just one of them. A version suffix such as v2 stays in the answer.
std::optional<std::string> find_arxiv_id(std::string_view text) {
  auto m = arxiv_re().find(text);
  if (!m) return std::nullopt;
  if (auto g = m->group(1)) return std::string(*g);
  if (auto g = m->group(2)) return std::string(*g);
  return std::nullopt;
}

// The pattern stops at white space, commas and quotes but takes in a closing bracket or full stop
// of the sentence, hence the trim: "10.1000/xyz)." gives "10.1000/xyz".
std::optional<std::string> find_doi(std::string_view text) {
  auto m = doi_re().find(text);
  if (!m) return std::nullopt;
  return strip_trailing(owned(m->group(1)), ".)");
}

std::optional<std::string> find_url(std::string_view text) {
  auto m = url_re().find(text);
  if (!m) return std::nullopt;
  return strip_trailing(owned(m->group(0)), ".,;)]");
}

// Accepts only the base64 form: "data:image/png;base64," followed by a payload gives "image/png"
// and the decoded bytes. A payload that the strict decoder refuses gives nothing.
std::optional<std::pair<std::string, std::string>> decode_data_uri(std::string_view text) {
  auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view head = text.substr(0, comma);
  constexpr std::string_view kPrefix = "data:";
  constexpr std::string_view kSuffix = ";base64";
  // The length test comes first so that prefix and suffix cannot overlap and the later subtraction
  // cannot wrap.
  if (head.size() < kPrefix.size() + kSuffix.size() || head.substr(0, kPrefix.size()) != kPrefix ||
      head.substr(head.size() - kSuffix.size()) != kSuffix) {
    return std::nullopt;
  }
  std::string media(head.substr(kPrefix.size(), head.size() - kPrefix.size() - kSuffix.size()));
  auto bytes = core::base64_decode_strict(core::text::trim(text.substr(comma + 1)));
  if (!bytes) return std::nullopt;
  return std::make_pair(std::move(media), std::move(*bytes));
}

}  // namespace vessa::paper_engine::text
