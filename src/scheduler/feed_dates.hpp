#pragma once
// Dates as feeds write them: RFC 822 and its many variants (RSS), ISO 8601 / W3C-DTF (Atom, dc:date).
#include <chrono>
#include <optional>
#include <string_view>

namespace vessa::scheduler {

// The instant the text names (UTC when it gives no zone); nullopt when it is no date we can read.
std::optional<std::chrono::system_clock::time_point> parse_feed_date(std::string_view text);

}  // namespace vessa::scheduler
