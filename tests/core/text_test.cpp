#include "core/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>

using namespace vessa::core::text;

namespace {

TEST(Text, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string input, both, start, end;
  };
  const Case cases[] = {
      {"  a b \t\n", "a b", "a b \t\n", "  a b"},
      {"\u3000全角\u3000", "全角", "全角\u3000", "\u3000全角"},
      {"\u00A0nbsp\u00A0", "nbsp", "nbsp\u00A0", "\u00A0nbsp"},
      {"\u2028\u0085x\u2003", "x", "x\u2003", "\u2028\u0085x"},
      // Zero-width space and BOM are not White_Space.
      {"\u200Bx\uFEFF", "\u200Bx\uFEFF", "\u200Bx\uFEFF", "\u200Bx\uFEFF"},
      {" \xFF ", "\xFF", "\xFF ", " \xFF"},
      {" \u3000 ", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.input), c.both) << c.input;
    EXPECT_EQ(trim_start(c.input), c.start) << c.input;
    EXPECT_EQ(trim_end(c.input), c.end) << c.input;
    EXPECT_EQ(is_blank(c.input), c.both.empty()) << c.input;
  }
}

TEST(Text, CountsAndTakesScalarValues) {
  const std::string s = "a😀é中\U0001F1E8\U0001F1F3";  // the flag is two scalars
  EXPECT_EQ(char_count(s), 6u);
  EXPECT_EQ(take_chars(s, 2), "a😀");
  EXPECT_EQ(take_chars(s, 4), "a😀é中");
  EXPECT_EQ(take_chars(s, 100), s);
  EXPECT_EQ(take_chars(s, 0), "");
  EXPECT_EQ(char_count(""), 0u);
}

TEST(Text, LossyDecodingReplacesMaximalSubparts) {
  struct Case {
    std::string bytes, expected;
  };
  const std::string r = "\uFFFD";
  const Case cases[] = {
      {"plain ✓", "plain ✓"},
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"\xED\xA0\x80", r + r + r},       // a surrogate is three errors
      {"\xC0\xAF", r + r},               // overlong form
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"x\xF0\x9F\x98", "x" + r},        // truncated emoji at the end is one error
      {"\xF0\x9F\x98\x80", "😀"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.expected);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.expected);
  }
}

TEST(Text, FullCaseMapping) {
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  EXPECT_EQ(to_upper("ﬁx"), "FIX");
  EXPECT_EQ(to_lower("ÀÉÎ İ"), "àéî i̇");
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");  // final sigma
  EXPECT_EQ(to_upper("中文 abc"), "中文 ABC");
}

}  // namespace

TEST(Text, ScalarValuesRoundTripAndBrokenBytesBecomeOneReplacement) {
  const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";  // a é 中 😀
  EXPECT_EQ(decode_utf8(text), (std::u32string{U'a', U'\u00E9', U'\u4E2D', U'\U0001F600'}));
  EXPECT_EQ(encode_utf8(decode_utf8(text)), text);
  // A truncated four-byte sequence is one broken part, as the lossy reader counts it.
  EXPECT_EQ(decode_utf8("x\xF0\x9F\x98y"), (std::u32string{U'x', U'\uFFFD', U'y'}));
  EXPECT_EQ(encode_utf8(decode_utf8("x\xF0\x9F\x98y")), lossy_utf8("x\xF0\x9F\x98y"));
  EXPECT_TRUE(is_white_space(U'\u3000'));
  EXPECT_TRUE(is_white_space(U'\u00A0'));
  EXPECT_FALSE(is_white_space(U'\u200B'));  // zero width space is not White_Space
  EXPECT_EQ(ascii_lower("ÄBC-Déf"), "Äbc-déf");
}

TEST(Text, ReplaceAllGoesLeftToRightAndNeverRescansWhatItPut) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* expected;
  } cases[] = {
      {"a.b.c", ".", "/", "a/b/c"},
      {"aaaa", "aa", "a", "aa"},           // not overlapping, the result not searched again
      {"abab", "ab", "abab", "abababab"},  // a replacement holding the pattern ends, once per match
      {"xyz", "q", "r", "xyz"},
      {"", "a", "b", ""},
      {"cut", "cut", "", ""},
      // An empty pattern matches nothing (it used to insert forever).
      {"text", "", "x", "text"},
      {"", "", "x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_all(c.text, c.from, c.to), c.expected) << c.text << " / " << c.from;
}

TEST(Text, ParseU64TakesOnePlusAndDigitsUpToSixtyFourBits) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"0", 0u},
      {"+8", 8u},
      {"007", 7u},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // a digit of another script
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_u64(text), value) << "'" << text << "'";
}
