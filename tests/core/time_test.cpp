/*
 * Pins how clock times become text and how text becomes clock times again. Expected times come
 * from at(), which builds them from calendar fields, so the formatters and parsers are checked
 * against values they did not produce. Later tests feed formatted text back into the parser, then
 * move past the clock's range, where Instant takes over from Clock::time_point.
 */
#include "core/time.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace std::chrono;
using vessa::core::Clock;

namespace {

// Fields are read as UTC, since sys_days counts days from the Unix epoch with no time zone. The
// cast brings the sum to the clock's own tick, so results compare directly with parsed times.
Clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s, long ns = 0) {
  return time_point_cast<Clock::duration>(sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} +
                                          nanoseconds{ns});
}

TEST(TimeStamps, FixedForms) {
  struct Case {
    long nanos;
    const char* z;
    const char* offset;
  };
  // The Z form drops trailing zeros from the fraction, while the offset form pads it to three, six
  // or nine digits. So 123400000 ns gives .1234 in one and .123400 in the other, and zero gives no
  // fraction in either.
  const Case cases[] = {
      {0, "2026-12-21T23:05:01Z", "2026-12-21T23:05:01+00:00"},
      {500000000, "2026-12-21T23:05:01.5Z", "2026-12-21T23:05:01.500+00:00"},
      {250000000, "2026-12-21T23:05:01.25Z", "2026-12-21T23:05:01.250+00:00"},
      {123400000, "2026-12-21T23:05:01.1234Z", "2026-12-21T23:05:01.123400+00:00"},
      {123456000, "2026-12-21T23:05:01.123456Z", "2026-12-21T23:05:01.123456+00:00"},
      {1000, "2026-12-21T23:05:01.000001Z", "2026-12-21T23:05:01.000001+00:00"},
      {1, "2026-12-21T23:05:01.000000001Z", "2026-12-21T23:05:01.000000001+00:00"},
      {123456789, "2026-12-21T23:05:01.123456789Z", "2026-12-21T23:05:01.123456789+00:00"},
  };
  for (const auto& c : cases) {
    auto when = at(2026, 12, 21, 23, 5, 1, c.nanos);
    EXPECT_EQ(vessa::core::format_timestamp_z(when), c.z);
    EXPECT_EQ(vessa::core::format_timestamp_offset(when), c.offset);
  }
}

TEST(TimeStamps, FilenameStampAndCurrentForms) {
  // The fraction is cut, not rounded: 999999999 ns still leaves second 09.
  EXPECT_EQ(vessa::core::format_filename_stamp(at(2025, 3, 5, 7, 8, 9, 999999999)), "20250305-070809");
  // One second before the epoch must round down to the previous day; rounding toward zero would
  // land on 1970-01-01.
  EXPECT_EQ(vessa::core::format_filename_stamp(at(1969, 12, 31, 23, 59, 59)), "19691231-235959");
  EXPECT_TRUE(std::regex_match(vessa::core::current_filename_stamp(), std::regex(R"(\d{8}-\d{6})")));
  EXPECT_TRUE(std::regex_match(vessa::core::current_timestamp(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z)")));
  EXPECT_TRUE(std::regex_match(vessa::core::current_timestamp_offset(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")));
}

TEST(TimeStamps, ParseRfc3339) {
  struct Case {
    const char* text;
    std::optional<Clock::time_point> expected;
  };
  // An offset is subtracted to reach UTC, so 01:05:01+02:00 becomes 23:05:01 on the day before.
  // Digits after the ninth in a fraction are dropped, and lower-case t and z are accepted. A
  // missing zone, an offset without its colon, an hour of 24 or a day the calendar lacks gives
  // nullopt.
  const Case cases[] = {
      {"2026-12-21T23:05:01Z", at(2026, 12, 21, 23, 5, 1)},
      {"2026-12-21T23:05:01.25Z", at(2026, 12, 21, 23, 5, 1, 250000000)},
      {"2026-12-21T23:05:01.123456789123Z", at(2026, 12, 21, 23, 5, 1, 123456789)},
      {"2026-12-22T01:05:01+02:00", at(2026, 12, 21, 23, 5, 1)},
      {"2026-12-21T18:35:01.5-04:30", at(2026, 12, 21, 23, 5, 1, 500000000)},
      {"2026-12-21t23:05:01z", at(2026, 12, 21, 23, 5, 1)},
      {"2024-02-29T00:00:00+00:00", at(2024, 2, 29, 0, 0, 0)},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2026-12-21T23:05:01", std::nullopt},
      {"2026-12-21T23:05:01.Z", std::nullopt},
      {"2026-12-21T24:00:00Z", std::nullopt},
      {"2026-12-21T23:05:01+0200", std::nullopt},
      {"2026-12-21T23:05:01Z trailing", std::nullopt},
      {"2026-1-21T23:05:01Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vessa::core::parse_rfc3339(c.text), c.expected) << c.text;
  }
}

TEST(TimeStamps, FormattedTextParsesBack) {
  for (long ns : {0L, 1L, 120000000L, 999999999L}) {
    auto when = at(2031, 7, 4, 12, 0, 59, ns);
    EXPECT_EQ(vessa::core::parse_rfc3339(vessa::core::format_timestamp_z(when)), when);
    EXPECT_EQ(vessa::core::parse_rfc3339(vessa::core::format_timestamp_offset(when)), when);
  }
}

// Past April 2262 the clock's nanoseconds run out: such stamps are parsed whole, never wrapped into
// the past, and compare by the times they denote.
TEST(TimeStamps, StampsBeyondTheClockCompareInOrder) {
  using vessa::core::Instant;
  EXPECT_EQ(vessa::core::parse_rfc3339_instant("2999-01-01T00:00:00.5Z"), (Instant{32472144000, 500000000}));
  // One second before the epoch is -1 with zero nanoseconds.
  EXPECT_EQ(vessa::core::parse_rfc3339_instant("1969-12-31T23:59:59Z"), (Instant{-1, 0}));
  EXPECT_EQ(vessa::core::parse_rfc3339("2999-01-01T00:00:00Z"), std::nullopt);
  // Signed 64-bit nanoseconds end at .854775807 within this very second, and the parser already
  // refuses the second as a whole.
  EXPECT_EQ(vessa::core::parse_rfc3339("2262-04-11T23:47:16Z"), std::nullopt);
  EXPECT_TRUE(vessa::core::parse_rfc3339("2262-04-10T00:00:00Z"));
  struct Case {
    const char* later;
    const char* earlier;
    bool at_or_after;
  } cases[] = {
      {"2999-01-01T00:00:00Z", "2026-05-01T10:00:00Z", true},
      {"2026-05-01T10:00:00Z", "2999-01-01T00:00:00Z", false},
      {"9999-12-31T23:59:59.999999999Z", "2263-01-01T00:00:00+00:00", true},
      {"2026-01-01T10:00:05Z", "2026-01-01T10:00:05.3Z", false},  // text order would say the opposite
      {"2026-01-01T10:00:05.3Z", "2026-01-01T10:00:05.30+00:00", true},
      {"2300-01-01T01:00:00+02:00", "2300-01-01T00:00:00Z", false},
  };
  // Equal times count as at or after, whatever their spelling. In the last case 01:00 at +02:00 is
  // 23:00 UTC on the day before, hence false.
  for (const auto& c : cases)
    EXPECT_EQ(vessa::core::timestamp_at_or_after(c.later, c.earlier), c.at_or_after) << c.later << " / " << c.earlier;
}

}  // namespace
