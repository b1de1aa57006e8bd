/*
 * Turns the date text of a feed item into an instant. parse_feed_date tries parse_iso on text that
 * opens with four digits; when that gives nothing, or the text opens otherwise, parse_rfc822
 * splits it into tokens and sorts them by their look. Both fill a Fields and end in to_time, which
 * holds the calendar and range checks, so the parsers pass on a month 13 or an hour 30 unchecked.
 * digits and read_clock advance a position owned by the caller, who must judge what they leave
 * unread. No state is kept between calls.
 */
#include "scheduler/feed_dates.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace vessa::scheduler {
namespace {
using TimePoint = std::chrono::system_clock::time_point;

// The zero month and day do not pass to_time, so a parser must set both; the clock and offset may
// stay zero, which reads as midnight UTC.
struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long nanos = 0;
  int offset_minutes = 0;  // east of UTC
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<TimePoint> to_time(const Fields& f) {
  using namespace std::chrono;
  // Month and day are cast to unsigned below, so values under 1 are refused first. A day past the
  // end of its month, such as 30 February, is left to ymd.ok().
  if (f.year < 1 || f.year > 9999 || f.month < 1 || f.month > 12 || f.day < 1) return std::nullopt;
  year_month_day ymd{year{f.year}, month{static_cast<unsigned>(f.month)}, day{static_cast<unsigned>(f.day)}};
  if (!ymd.ok()) return std::nullopt;
  // 24:00:00 is the end of the day; a leap second reads as the second before it.
  if (f.hour > 24 || f.minute > 59 || f.second > 60) return std::nullopt;
  if (f.hour == 24 && (f.minute != 0 || f.second != 0)) return std::nullopt;
  const int second = f.second == 60 ? 59 : f.second;
  // The offset is subtracted because it counts east: 10:00 at +01:00 is 36000 - 3600 = 32400
  // seconds, 09:00 UTC. The day count is widened first, as the year 9999 times 86400 does not fit
  // in 32 bits.
  const std::int64_t total = static_cast<std::int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86400 +
                             f.hour * 3600 + f.minute * 60 + second - f.offset_minutes * 60;
  // The clock counts nanoseconds in 64 bits: years before 1678 or after 2261 do not fit.
  constexpr std::int64_t kLimit = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  // kLimit stops one second short of the clock's range, which leaves room for the fraction of a
  // second added below.
  if (total > kLimit || total < -kLimit) return std::nullopt;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds{total}) +
                                  duration_cast<system_clock::duration>(nanoseconds{f.nanos}));
}

// Reads `count` digits at `pos` (exactly), advancing it.
std::optional<int> digits(std::string_view s, std::size_t& pos, std::size_t count) {
  if (pos + count > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!is_digit(s[pos + i])) return std::nullopt;
    value = value * 10 + (s[pos + i] - '0');
  }
  // pos moves only on success; read_clock relies on that to try one digit at the same place after
  // two have failed.
  pos += count;
  return value;
}

// "+hh:mm", "+hhmm", "+hh", "Z" at pos, to the end of the text.
std::optional<int> numeric_zone(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s == "Z" || s == "z") return 0;
  if (s[0] != '+' && s[0] != '-') return std::nullopt;
  const int sign = s[0] == '-' ? -1 : 1;
  std::size_t pos = 1;
  auto h = digits(s, pos, 2);
  if (!h) {
    // "+8" as some feeds write it.
    pos = 1;
    // A single hour digit is taken only when nothing follows it: "+8" gives 480.
    h = digits(s, pos, 1);
    if (!h || pos != s.size()) return std::nullopt;
    return sign * *h * 60;
  }
  int m = 0;
  if (pos < s.size() && s[pos] == ':') ++pos;
  if (pos < s.size()) {
    auto mm = digits(s, pos, 2);
    if (!mm) return std::nullopt;
    m = *mm;
  }
  if (pos != s.size() || *h > 23 || m > 59) return std::nullopt;
  // The sign covers hours and minutes together, so "-05:30" is -330 and not -270.
  return sign * (*h * 60 + m);
}

// "hh:mm[:ss[.fff]]" (or "hhmm[ss]" when `basic`), advancing pos.
bool read_clock(std::string_view s, std::size_t& pos, Fields& f, bool allow_basic) {
  auto h = digits(s, pos, 2);
  if (!h) {
    auto one = digits(s, pos, 1);  // "9:05" in RFC 822 variants
    if (!one) return false;
    h = one;
  }
  f.hour = *h;
  // A digit straight after the two hour digits marks the form without colons: "1005" is 10:05.
  // When allow_basic is false, or no digit follows, a colon is required.
  const bool basic = allow_basic && pos < s.size() && is_digit(s[pos]);
  if (!basic && (pos >= s.size() || s[pos] != ':')) return false;
  if (!basic) ++pos;
  auto m = digits(s, pos, 2);
  if (!m) return false;
  f.minute = *m;
  if (pos < s.size() && (s[pos] == ':' || (basic && is_digit(s[pos])))) {
    if (s[pos] == ':') ++pos;
    auto sec = digits(s, pos, 2);
    if (!sec) return false;
    f.second = *sec;
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
      ++pos;
      long nanos = 0;
      int count = 0;
      while (pos < s.size() && is_digit(s[pos])) {
        // Digits past the ninth are read over without counting. Fewer are scaled up afterwards:
        // ".5" gives 5, then eight multiplications make 500000000.
        if (count < 9) nanos = nanos * 10 + (s[pos] - '0'), ++count;
        ++pos;
      }
      if (count == 0) return false;
      while (count++ < 9) nanos *= 10;
      f.nanos = nanos;
    }
  }
  // Success does not mean the end of the text: whatever stands after the clock is left at pos for
  // the caller to read as a zone.
  return true;
}

// ISO 8601 / W3C-DTF: "2024", "2024-01", "2024-01-02", "20240102", then "T" or a blank and a clock,
// then "Z", an offset or nothing (UTC).
std::optional<TimePoint> parse_iso(std::string_view s) {
  Fields f;
  std::size_t pos = 0;
  auto y = digits(s, pos, 4);
  if (!y) return std::nullopt;
  f.year = *y;
  // Parts that are absent mean the first: "2024" is midnight UTC on 1 January 2024.
  f.month = 1;
  f.day = 1;
  if (pos == s.size()) return to_time(f);
  bool basic = false;
  if (s[pos] == '-') {
    ++pos;
    auto m = digits(s, pos, 2);
    if (!m) return std::nullopt;
    f.month = *m;
    if (pos == s.size()) return to_time(f);
    // With no second dash the day stays 1 and the text goes on to the clock check, so
    // "2024-01T10:00" is 10:00 on 1 January.
    if (s[pos] == '-') {
      ++pos;
      auto d = digits(s, pos, 2);
      if (!d) return std::nullopt;
      f.day = *d;
    }
  } else if (is_digit(s[pos])) {
    auto m = digits(s, pos, 2);
    auto d = m ? digits(s, pos, 2) : std::nullopt;
    if (!d) return std::nullopt;
    f.month = *m;
    f.day = *d;
    // Only a date without dashes may have a clock without colons; read_clock still takes colons
    // after such a date.
    basic = true;
  } else {
    // "2024 Jan 1" ends here, as a blank follows its year; parse_feed_date then hands it to
    // parse_rfc822.
    return std::nullopt;
  }
  if (pos == s.size()) return to_time(f);
  if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') return std::nullopt;
  ++pos;
  while (pos < s.size() && s[pos] == ' ') ++pos;
  if (!read_clock(s, pos, f, basic)) return std::nullopt;
  // An empty rest leaves the offset at 0, so a clock without a zone is UTC.
  std::string_view zone = core::text::trim(s.substr(pos));
  if (!zone.empty()) {
    if (core::text::ascii_lower(zone) == "utc" || core::text::ascii_lower(zone) == "gmt") return to_time(f);
    auto offset = numeric_zone(zone);
    if (!offset) return std::nullopt;
    f.offset_minutes = *offset;
  }
  return to_time(f);
}

// Only the first three letters count, so "January" and "Sept" both match. 0 means no month, and
// callers use it as false.
int month_of(std::string_view token) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  if (token.size() < 3) return 0;
  std::string lower = core::text::ascii_lower(token.substr(0, 3));
  for (std::size_t i = 0; i < kMonths.size(); ++i)
    if (lower == kMonths[i]) return static_cast<int>(i) + 1;
  return 0;
}

// Matches on three letters like month_of, so "Thurs" and "Tuesday" count.
bool is_weekday(std::string_view token) {
  static constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  if (token.size() < 3) return false;
  std::string lower = core::text::ascii_lower(token.substr(0, 3));
  for (auto d : kDays)
    if (lower == d) return true;
  return false;
}

// Zone names of RFC 822 and the few others real feeds write.
std::optional<int> named_zone(std::string_view token) {
  struct Zone {
    std::string_view name;
    int minutes;
  };
  static constexpr Zone kZones[] = {
      {"gmt", 0},        {"ut", 0},          {"utc", 0},         {"z", 0},           {"wet", 0},
      {"est", -5 * 60},  {"edt", -4 * 60},   {"cst", -6 * 60},   {"cdt", -5 * 60},   {"mst", -7 * 60},
      {"mdt", -6 * 60},  {"pst", -8 * 60},   {"pdt", -7 * 60},   {"akst", -9 * 60},  {"akdt", -8 * 60},
      {"hst", -10 * 60}, {"ast", -4 * 60},   {"adt", -3 * 60},   {"bst", 60},        {"cet", 60},
      {"cest", 120},     {"met", 60},        {"mest", 120},      {"eet", 120},       {"eest", 180},
      {"msk", 180},      {"ist", 330},       {"jst", 9 * 60},    {"kst", 9 * 60},    {"hkt", 8 * 60},
      {"sgt", 8 * 60},   {"aest", 10 * 60},  {"aedt", 11 * 60},  {"acst", 570},      {"awst", 8 * 60},
      {"nzst", 12 * 60}, {"nzdt", 13 * 60},
  };
  // The whole name must match here, unlike months and weekdays, so "estonia" is not "est".
  std::string lower = core::text::ascii_lower(token);
  for (const auto& z : kZones)
    if (lower == z.name) return z.minutes;
  // Military letters: RFC 2822 says their sense was muddled and to read them as UTC.
  if (lower.size() == 1 && is_alpha(lower[0]) && lower[0] != 'j') return 0;
  return std::nullopt;
}

// A zone token: a name, a numeric offset, or both glued ("GMT+0100", "UTC-5").
std::optional<int> zone_token(std::string_view token) {
  if (auto named = named_zone(token)) return named;
  if (auto numeric = numeric_zone(token)) return numeric;
  std::size_t sign = token.find_first_of("+-");
  if (sign != std::string_view::npos && sign > 0) {
    auto base = named_zone(token.substr(0, sign));
    auto offset = numeric_zone(token.substr(sign));
    // The two parts add up: "GMT+0100" is 0 + 60 minutes. Both must be readable.
    if (base && offset) return *base + *offset;
  }
  return std::nullopt;
}

// RFC 822 and what feeds make of it: "Mon, 1 Jan 2024 10:00:00 GMT", without weekday or seconds,
// two-digit years, "+0000" / "-05:00" / zone names / none, "January 1, 2024", the C library's
// "Mon Jan  1 10:00:00 2024", and a dashed "01-Jan-2024".
std::optional<TimePoint> parse_rfc822(std::string_view text) {
  // Parenthesised remarks such as "(CET)" are dropped, nested ones too, and an unclosed one
  // swallows the rest. Commas become blanks so that "Mon,1 Jan" still falls into three tokens.
  std::string cleaned;
  int depth = 0;
  for (char c : text) {
    if (c == '(') ++depth;
    else if (c == ')') depth = depth > 0 ? depth - 1 : 0;
    else if (depth == 0) cleaned += (c == ',' ? ' ' : c);
  }
  std::vector<std::string> tokens;
  std::string current;
  for (char c : cleaned) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // clear() gives the moved-from string a known, empty state before the next token is built in
      // it.
      if (!current.empty()) tokens.push_back(std::move(current)), current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  // "01-Jan-2024" and "Jan-01-2024": dashes between a day, a month name and a year.
  std::vector<std::string> split;
  for (auto& t : tokens) {
    std::size_t dash = t.find('-');
    // Only a token that opens with a digit or a month name is split. "-0500" has its dash at 0,
    // "10:00-05:00" has a colon and "UTC-5" opens with neither, so all three stay whole for the
    // zone code.
    if (dash != std::string::npos && dash > 0 && month_of(t) + (is_digit(t[0]) ? 1 : 0) > 0 &&
        t.find(':') == std::string::npos) {
      std::size_t start = 0;
      while (start <= t.size()) {
        std::size_t end = t.find('-', start);
        if (end == std::string::npos) end = t.size();
        // Empty pieces from doubled dashes are left out: the loop below reads t[0] without a
        // check, so no entry of split may be empty.
        if (end > start) split.push_back(t.substr(start, end - start));
        start = end + 1;
      }
    } else {
      split.push_back(std::move(t));
    }
  }

  Fields f;
  // Kept as text because the number of digits decides later which one is the year.
  std::vector<std::string> numbers;
  bool have_month = false, have_time = false, have_zone = false;
  for (std::size_t i = 0; i < split.size(); ++i) {
    std::string_view t = split[i];
    if (!have_month && is_alpha(t[0]) && month_of(t) && !is_weekday(t)) {
      // "May" is both; a month name is taken wherever it stands.
      f.month = month_of(t);
      have_month = true;
      continue;
    }
    // The weekday is dropped without comparing it to the date, so a wrong one does no harm.
    if (is_alpha(t[0]) && is_weekday(t) && !have_zone) continue;
    if (!have_time && t.find(':') != std::string_view::npos) {
      std::size_t pos = 0;
      if (!read_clock(t, pos, f, false)) return std::nullopt;
      have_time = true;
      if (pos < t.size()) {  // a zone glued to the clock: "10:00:00Z", "10:00+01:00"
        auto zone = zone_token(t.substr(pos));
        if (!zone) return std::nullopt;
        f.offset_minutes = *zone;
        have_zone = true;
      }
      continue;
    }
    if (is_digit(t[0])) {
      bool all = true;
      for (char c : t) all = all && is_digit(c);
      // Ordinal suffixes: "1st", "22nd".
      std::string_view number = t;
      if (!all && t.size() > 2) {
        std::string tail = core::text::ascii_lower(t.substr(t.size() - 2));
        if (tail == "st" || tail == "nd" || tail == "rd" || tail == "th") number = t.substr(0, t.size() - 2);
        all = true;
        for (char c : number) all = all && is_digit(c);
      }
      // The limit of four digits also keeps std::stoi below within range.
      if (!all || number.size() > 4) return std::nullopt;
      numbers.emplace_back(number);
      continue;
    }
    if (!have_zone && (t[0] == '+' || t[0] == '-' || is_alpha(t[0]))) {
      auto zone = zone_token(t);
      // A word that is no zone refuses the whole date: "10:00 PM" gives nullopt rather than ten in
      // the morning.
      if (!zone) return std::nullopt;
      f.offset_minutes = *zone;
      have_zone = true;
      continue;
    }
    return std::nullopt;
  }
  // The two numbers are day and year, and the month must be a name, so day and month cannot be
  // mixed up. A missing clock means midnight.
  if (!have_month || numbers.size() != 2) return std::nullopt;
  // The year is the four-digit number ("2024 Jan 1" leads with it); else the day comes first, as in
  // "1 Jan 24" and "Jan 1 24".
  std::size_t year_at = numbers[0].size() >= 3 && numbers[1].size() <= 2 ? 0 : 1;
  const std::string& year_text = numbers[year_at];
  const std::string& day_text = numbers[1 - year_at];
  // Two long numbers, as in "2024 Jan 2025", leave no candidate for the day.
  if (day_text.size() > 2) return std::nullopt;
  f.day = std::stoi(day_text);
  int year = std::stoi(year_text);
  // The window turns at 50: "49" is 2049, "50" is 1950.
  if (year_text.size() <= 2) year += year < 50 ? 2000 : 1900;
  else if (year_text.size() == 3) year += 1900;  // RFC 2822's obsolete three-digit years
  f.year = year;
  return to_time(f);
}

}  // namespace

std::optional<TimePoint> parse_feed_date(std::string_view text) {
  std::string_view s = core::text::trim(text);
  // The bound on length comes before any parsing, so a long text put in a date element costs next
  // to nothing.
  if (s.empty() || s.size() > 100) return std::nullopt;
  if (s.size() >= 4 && is_digit(s[0]) && is_digit(s[1]) && is_digit(s[2]) && is_digit(s[3])) {
    if (auto iso = parse_iso(s)) return iso;
  }
  return parse_rfc822(s);
}

}  // namespace vessa::scheduler
