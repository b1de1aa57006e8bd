/*
 * Converts between clock times and text stamps in UTC. Formatting splits a time into calendar
 * fields once and lets each form add its own fraction and ending. Parsing reads text left to right
 * into an Instant of seconds and nanoseconds, which is narrowed to the clock's range only when a
 * clock time is asked for. Stamps are compared as instants here, and in SQL through a key that
 * pads the fraction.
 */
#include "core/time.hpp"

#include <cstdio>
#include <limits>

namespace vessa::core {

namespace {

struct Parts {
  int year, month, day, hour, minute, second;
  long nanos;
};

// Splits a time point into UTC calendar fields; nullopt outside the four-digit years RFC 3339 can write.
std::optional<Parts> split_utc(Clock::time_point when) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(when);
  // Rounds down, not toward zero, so the time of day stays non-negative before 1970: one
  // nanosecond before the epoch is 23:59:59.999999999 on the previous day.
  auto day = floor<days>(ns);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{ns - day};
  int y = static_cast<int>(ymd.year());
  if (!ymd.ok() || y < 0 || y > 9999) return std::nullopt;
  return Parts{y,
               static_cast<int>(static_cast<unsigned>(ymd.month())),
               static_cast<int>(static_cast<unsigned>(ymd.day())),
               static_cast<int>(hms.hours().count()),
               static_cast<int>(hms.minutes().count()),
               static_cast<int>(hms.seconds().count()),
               static_cast<long>(hms.subseconds().count())};
}

// Gives exactly 19 characters for the years split_utc lets through; timestamp_order_sql counts on
// the fraction or zone starting at character 20.
std::string base_text(const Parts& p) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                p.second);
  return buffer;
}

// Nine fraction digits cut down to `digits`.
std::string fraction_digits(long nanos, int digits) {
  char buffer[16];
  // Leading zeros hold the place value: 5000000 ns becomes "005000000", which cut to three digits
  // is "005".
  std::snprintf(buffer, sizeof buffer, "%09ld", nanos);
  return std::string(buffer, static_cast<std::size_t>(digits));
}

}  // namespace

std::string format_timestamp_z(Clock::time_point when) {
  auto parts = split_utc(when);
  if (!parts) return "1970-01-01T00:00:00Z";
  std::string text = base_text(*parts);
  if (parts->nanos != 0) {
    std::string digits = fraction_digits(parts->nanos, 9);
    // Callers reach this with non-zero nanos, so some digit remains: "250000000" becomes "25".
    digits.erase(digits.find_last_not_of('0') + 1);
    text += '.' + digits;
  }
  return text + "Z";
}

std::string current_timestamp() { return format_timestamp_z(Clock::now()); }

std::string timestamp_order_sql(std::string_view column) {
  // "YYYY-MM-DDTHH:MM:SS", then the fraction's digits (between the dot and the "Z" or the offset)
  // padded to nine. Text of another shape keeps its own text order.
  std::string c(column);
  // Length of the ending to cut off: one for "Z", six for an offset such as "+00:00". The offset's
  // value does not enter the key, so the order holds among stamps in UTC.
  std::string zone = "(CASE WHEN substr(" + c + ", -1, 1) = 'Z' THEN 1 ELSE 6 END)";
  // For a stamp ending "05.3Z" the length is 22, so 22 - 20 - 1 leaves one digit, "3", padded to
  // "300000000". A whole second gets nine zeros and sorts before it.
  std::string key = "substr(" + c + ", 1, 19) || substr(CASE WHEN substr(" + c + ", 20, 1) = '.' THEN substr(" + c +
                    ", 21, length(" + c + ") - 20 - " + zone + ") ELSE '' END || '000000000', 1, 9)";
  return "(CASE WHEN substr(" + c + ", 20, 1) IN ('.', 'Z', '+', '-') THEN " + key + " ELSE " + c + " END)";
}

// Fraction in groups of three digits (milli, micro, nano), the fewest that keep every non-zero digit.
std::string format_timestamp_offset(Clock::time_point when) {
  auto parts = split_utc(when);
  if (!parts) return "1970-01-01T00:00:00+00:00";
  std::string text = base_text(*parts);
  if (parts->nanos != 0) {
    // 250000000 ns takes three digits (".250"), 2000 ns takes six (".000002") and 1500 ns needs
    // all nine (".000001500").
    int digits = parts->nanos % 1000000 == 0 ? 3 : parts->nanos % 1000 == 0 ? 6 : 9;
    text += '.' + fraction_digits(parts->nanos, digits);
  }
  return text + "+00:00";
}

std::string current_timestamp_offset() { return format_timestamp_offset(Clock::now()); }

std::string format_filename_stamp(Clock::time_point when) {
  auto parts = split_utc(when);
  if (!parts) return "19700101-000000";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02d-%02d%02d%02d", parts->year, parts->month, parts->day,
                parts->hour, parts->minute, parts->second);
  return buffer;
}

std::string current_filename_stamp() { return format_filename_stamp(Clock::now()); }

std::optional<Instant> parse_rfc3339_instant(std::string_view text) {
  using namespace std::chrono;
  // Shared by both helpers below, which move it only on success, so each check continues where the
  // last one stopped.
  std::size_t pos = 0;
  auto digits = [&](std::size_t count) -> std::optional<int> {
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char c = text[pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
  };
  auto expect = [&](std::string_view choices) {
    if (pos >= text.size() || choices.find(text[pos]) == std::string_view::npos) return false;
    ++pos;
    return true;
  };

  auto y = digits(4);
  if (!y || !expect("-")) return std::nullopt;
  auto mo = digits(2);
  if (!mo || !expect("-")) return std::nullopt;
  auto d = digits(2);
  if (!d || !expect("Tt ")) return std::nullopt;
  auto h = digits(2);
  if (!h || !expect(":")) return std::nullopt;
  auto mi = digits(2);
  if (!mi || !expect(":")) return std::nullopt;
  auto s = digits(2);
  if (!s) return std::nullopt;

  long nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    int kept = 0;
    // Digits past the ninth are read but dropped, not rounded. Shorter fractions are scaled up
    // afterwards: ".25" is read as 25 and becomes 250000000.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (kept < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++kept;
      }
      ++pos;
    }
    // A dot needs at least one digit after it.
    if (pos == start) return std::nullopt;
    for (; kept < 9; ++kept) nanos *= 10;
  }

  int offset_minutes = 0;
  // Nothing to do for "Z": the check has already stepped over it and the offset stays zero.
  if (expect("Zz")) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    auto oh = digits(2);
    if (!oh || !expect(":")) return std::nullopt;
    auto om = digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // Minutes ahead of UTC, subtracted later: "+02:30" gives 150, so 01:00 local is 22:30 UTC on
    // the day before.
    offset_minutes = sign * (*oh * 60 + *om);
  } else {
    return std::nullopt;
  }
  // The whole text must be used up; trailing characters make it fail.
  if (pos != text.size()) return std::nullopt;

  year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // Second 60 is a leap second; it lands on the first second of the next minute.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  // In whole seconds: nanoseconds since 1970 in 64 bits end in April 2262.
  const auto whole = sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*s} - minutes{offset_minutes};
  // The nanoseconds count forward even before 1970: half a second before the epoch is -1 and
  // 500000000. Comparing seconds first and nanoseconds second is therefore time order.
  return Instant{whole.time_since_epoch().count(), static_cast<std::int32_t>(nanos)};
}

std::optional<Clock::time_point> parse_rfc3339(std::string_view text) {
  auto instant = parse_rfc3339_instant(text);
  if (!instant) return std::nullopt;
  using Rep = Clock::duration::rep;
  constexpr auto kPerSecond = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
  // One second short of the limit, so that adding the nanoseconds below cannot overflow.
  constexpr Rep kMostSeconds = std::numeric_limits<Rep>::max() / kPerSecond - 1;
  if (instant->seconds > kMostSeconds || instant->seconds < -kMostSeconds) return std::nullopt;
  return Clock::time_point{Clock::duration{instant->seconds * kPerSecond} +
                           std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(instant->nanos))};
}

bool timestamp_at_or_after(std::string_view later, std::string_view earlier) {
  const auto a = parse_rfc3339_instant(later);
  const auto b = parse_rfc3339_instant(earlier);
  // If either stamp fails to parse, both are compared as text, never one of each.
  if (a && b) return *a >= *b;
  return later >= earlier;
}

}  // namespace vessa::core
