#pragma once
#include <string>

namespace vessa::core {
// A fresh ULID: 26 Crockford base-32 characters, time first, then 80 random bits.
std::string new_ulid();
}  // namespace vessa::core
