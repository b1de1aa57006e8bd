#pragma once
// Splitting one fuzzer input into the few values a target needs: a leading choice byte, then parts
// separated by a NUL byte, so a mutation of one part never shifts the others.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vessa::fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // Up to the next NUL (dropped), or everything left.
  std::string_view part() {
    auto cut = rest_.find('\0');
    std::string_view out = rest_.substr(0, cut);
    rest_.remove_prefix(cut == std::string_view::npos ? rest_.size() : cut + 1);
    return out;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

}  // namespace vessa::fuzz
