#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vessa::core {
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);  // standard alphabet, padding optional
// Canonical standard Base64 only: "=" padding required, no stray bits, no white space.
Result<std::string> base64_decode_strict(std::string_view text);
std::string sha256_hex(std::string_view bytes);             // lower-case hex
std::string hex_lower(std::string_view bytes);
}  // namespace vessa::core
