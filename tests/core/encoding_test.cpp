/*
 * Pins base64, SHA-256 and lower-case hex to exact expected texts. The loose decoder is checked as
 * the inverse of the encoder and for the wording of its errors, while the strict one is checked
 * only for which texts it accepts.
 */
#include "core/encoding.hpp"

#include <gtest/gtest.h>

using namespace vessa::core;

namespace {

TEST(Encoding, Base64KnownValuesAndRoundTrip) {
  // The explicit length 3 keeps the final NUL byte, which a plain C string would lose. FF FE 00
  // splits into the sextets 63, 63, 56 and 0, hence "//4A".
  const std::pair<std::string, std::string> known[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xFF\xFE\x00", 3), "//4A"},
  };
  for (const auto& [raw, encoded] : known) {
    EXPECT_EQ(base64_encode(raw), encoded);
    EXPECT_EQ(base64_decode(encoded), raw);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Encoding, Base64DecodeAcceptsMissingPaddingOnly) {
  EXPECT_EQ(base64_decode("Zg"), "f");
  EXPECT_EQ(base64_decode("Zm8"), "fo");
  struct Bad {
    const char* text;
    const char* error;
  };
  // Four characters carry three bytes, so the fifth in "Zm9vY" leaves six bits, too few for a
  // byte.
  const Bad bad[] = {
      {"Zm9v!", "Invalid base64 text: unexpected character at offset 4"},
      {"Zm 9v", "Invalid base64 text: unexpected character at offset 2"},
      {"Zm-_", "Invalid base64 text: unexpected character at offset 2"},  // URL alphabet is not ours
      {"Zg=", "Invalid base64 text: wrong padding"},
      {"Zg==Zg==", "Invalid base64 text: unexpected character at offset 2"},
      {"Zm9vY", "Invalid base64 text: wrong length"},
  };
  for (const auto& b : bad) {
    auto decoded = base64_decode(b.text);
    ASSERT_FALSE(decoded) << b.text;
    EXPECT_EQ(decoded.error(), b.error) << b.text;
  }
}

// The strict form takes canonical text only: the loose reader's missing padding and stray bits are refused.
TEST(Encoding, StrictBase64AcceptsOnlyCanonicalText) {
  EXPECT_EQ(base64_decode_strict("Zm8="), "fo");
  EXPECT_EQ(base64_decode_strict("Zm9v"), "foo");
  EXPECT_EQ(base64_decode_strict(""), "");
  // "Zm9=" is refused for its bits: '9' is 61, binary 111101, and the last two bits belong to no
  // byte. In "Zm8=" they are zero.
  for (const char* text : {"Zm8", "Zm9=", "Zg", "Zm 8=", "Zm8=\n"}) {
    EXPECT_FALSE(base64_decode_strict(text)) << text;
  }
}

TEST(Encoding, Sha256AndHex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_lower(std::string("\x00\xAB\xff", 3)), "00abff");
}

}  // namespace
