/*
 * Turns bytes into base64 and hex text, reads base64 back, and hashes bytes to a hex SHA-256
 * digest. The two decoders share one character lookup but differ in what they accept: the lenient
 * one takes text with or without its padding and ignores leftover bits, while the strict one
 * accepts exactly one spelling for each byte string. Both report bad text as a failed Result, with
 * no partial output. The functions share no mutable state, so they can be called in any order.
 */
#include "core/encoding.hpp"

#include <glib.h>

#include <memory>

namespace vessa::core {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet; -1 marks any other character, including '=', so callers must deal with
// padding first.
int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes remain, placed at the top of the 24-bit group with zeros below. "f" (0x66)
    // gives sextets 25 and 32, hence "Zg==".
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  std::size_t end = text.size();
  std::size_t padding = 0;
  // Strips at most two; a third '=' stays in the text and fails the lookup below.
  while (end > 0 && text[end - 1] == '=' && padding < 2) {
    --end;
    ++padding;
  }
  // Padding, when present, must complete the last group of four.
  if (padding > 0 && text.size() % 4 != 0) return fail("Invalid base64 text: wrong padding");
  std::string out;
  out.reserve(end / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    int v = sextet(static_cast<unsigned char>(text[i]));
    if (v < 0) return fail("Invalid base64 text: unexpected character at offset " + std::to_string(i));
    // Bits already written out drift off the top of acc harmlessly, as at most 12 bits are ever
    // pending.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // A lone character in the last group cannot carry a whole byte.
  if (end % 4 == 1) return fail("Invalid base64 text: wrong length");
  return out;
}

Result<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return fail("Invalid base64 text: wrong length");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // '=' counts as padding only in the last two places of the last group; elsewhere it reaches
      // sextet and is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return fail("Invalid base64 text: data after padding");
      v[k] = sextet(static_cast<unsigned char>(c));
      if (v[k] < 0) return fail("Invalid base64 text: unexpected character at offset " + std::to_string(i + k));
    }
    // Bits below the last whole byte must be zero, or two texts would decode to the same bytes.
    if (pad == 2 && (v[1] & 0x0F) != 0) return fail("Invalid base64 text: stray bits");
    // With "Zh==", 'h' is 33 and 33 & 0x0F is 1, so it is refused; base64_decode reads it as "f",
    // just like "Zg==".
    if (pad == 1 && (v[2] & 0x03) != 0) return fail("Invalid base64 text: stray bits");
    const std::uint32_t group = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                                (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out += static_cast<char>((group >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((group >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that bytes from 0x80 up give a valid index into digits.
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// GLib's checksum: the paper worker loads GLib anyway, and OpenSSL's library would cost each of its
// starts thousands of symbol relocations for this one use.
std::string sha256_hex(std::string_view bytes) {
  // GLib allocates the digest string, so it must be released with g_free.
  std::unique_ptr<gchar, decltype(&g_free)> hex(
      g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size()), g_free);
  // A null digest becomes an empty string, which callers can tell from a real one of 64
  // characters.
  return hex ? std::string(hex.get()) : std::string();
}

}  // namespace vessa::core
