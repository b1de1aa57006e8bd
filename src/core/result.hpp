#pragma once
// One error style for the whole program: a value, or a finished user-facing error text.
#include <expected>
#include <string>

namespace vessa::core {
template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }
}  // namespace vessa::core
