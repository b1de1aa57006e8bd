#pragma once
// SipHash-1-3 with a given 128-bit key (two 64-bit halves), over bytes fed in one piece.
#include <cstdint>
#include <string_view>

namespace vessa::core {
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);
}  // namespace vessa::core
