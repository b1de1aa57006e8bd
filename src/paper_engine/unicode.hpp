#pragma once
// Unicode helpers the reader needs (trimming by White_Space, counting scalar values, full case
// mapping). They mirror core::text and can be replaced by it once that layer is in place.
#include <cstddef>
#include <string>
#include <string_view>

namespace vessa::paper_engine::uni {
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
bool is_blank(std::string_view s);
std::size_t char_count(std::string_view s);
std::string take_chars(std::string_view s, std::size_t n);
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
}  // namespace vessa::paper_engine::uni
