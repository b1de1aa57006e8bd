#pragma once
// Time stamps in the program's fixed forms.
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vessa::core {
using Clock = std::chrono::system_clock;

// UTC RFC 3339 ending in "Z" ("2026-12-21T23:05:01Z", "2026-12-21T23:05:01.25Z": fraction trimmed of
// trailing zeros, none when whole); "1970-01-01T00:00:00Z" when formatting fails.
std::string current_timestamp();
std::string format_timestamp_z(Clock::time_point when);
// UTC RFC 3339 with a "+00:00" offset, used by reading sessions and schedulers.
std::string current_timestamp_offset();
std::string format_timestamp_offset(Clock::time_point when);
// "YYYYMMDD-HHMMSS" in UTC; "19700101-000000" when formatting fails.
std::string current_filename_stamp();
std::string format_filename_stamp(Clock::time_point when);
// An SQL expression over a stamp column in either form above whose text order is the order of the
// times: the stored forms trim fraction digits, so "…:05Z" sorts after "…:05.3Z" as plain text.
std::string timestamp_order_sql(std::string_view column);
// A moment as RFC 3339 writes it, whatever its year: whole seconds since 1970 (UTC) and the
// nanoseconds after them. Ordered by time.
struct Instant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  auto operator<=>(const Instant&) const = default;
};
// Parses RFC 3339 (Z or an offset, optional fraction; years 0000 to 9999); nullopt when it does not
// parse.
std::optional<Instant> parse_rfc3339_instant(std::string_view text);
// The same as a clock time; nullopt also for a moment the clock cannot hold (its nanoseconds end in
// April 2262), rather than one that wrapped around.
std::optional<Clock::time_point> parse_rfc3339(std::string_view text);
// Whether stamp `later` denotes a moment at or after `earlier`: by the times they denote when both
// parse (stored stamps trim fraction zeros, so their text order is not time order within a second),
// else by their text.
bool timestamp_at_or_after(std::string_view later, std::string_view earlier);
}  // namespace vessa::core
