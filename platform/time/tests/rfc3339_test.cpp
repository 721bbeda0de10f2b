// RFC 3339 text: the fraction's three lengths, none for a whole second, the fixed offset, and
// dates far from the epoch.
#include "platform_time/rfc3339.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using namespace std::chrono;

TEST(Rfc3339, WritesUtcWithTheShortestExactFraction) {
  const sys_days day = 2027y / March / 19;
  // This builds only where the system clock counts nanoseconds, as in libstdc++, because chrono
  // refuses an implicit conversion that could lose ticks.
  const auto at = [&](nanoseconds since_midnight) { return system_clock::time_point(day + since_midnight); };
  struct Case {
    nanoseconds offset;
    const char* text;
  };
  // The value 7 in three units asks for three, six and nine digits. 120 ms must keep its trailing
  // zero, and the last microsecond of the day must not round into the next one.
  const Case cases[] = {
      {4h + 5min + 6s, "2027-03-19T04:05:06+00:00"},
      {4h + 5min + 6s + 7ms, "2027-03-19T04:05:06.007+00:00"},
      {4h + 5min + 6s + 7us, "2027-03-19T04:05:06.000007+00:00"},
      {4h + 5min + 6s + 7ns, "2027-03-19T04:05:06.000000007+00:00"},
      {4h + 5min + 6s + 120ms, "2027-03-19T04:05:06.120+00:00"},
      {4h + 5min + 6s + 123400ns, "2027-03-19T04:05:06.000123400+00:00"},
      {23h + 59min + 59s + 999999us, "2027-03-19T23:59:59.999999+00:00"},
      {0s, "2027-03-19T00:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::time::rfc3339_utc(at(c.offset)), c.text);
  EXPECT_EQ(platform::time::rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
  // 2000 is a leap year although it is a century, so this day exists.
  EXPECT_EQ(platform::time::rfc3339_utc(sys_days(2000y / February / 29) + 1s), "2000-02-29T00:00:01+00:00");
  // An instant before the epoch has a negative count; rounding it towards zero would name
  // 1970-01-01.
  EXPECT_EQ(platform::time::rfc3339_utc(sys_days(1969y / December / 31) + 23h), "1969-12-31T23:00:00+00:00");
}

TEST(Rfc3339, ReadsTheInstantOfATimeStamp) {
  using namespace std::chrono;
  using platform::time::Instant;
  const auto at = [](sys_seconds whole, nanoseconds fraction = 0ns) { return Instant{whole, fraction}; };
  // The first five texts all name this one instant, with different separators, letter case and
  // offsets.
  const sys_seconds base = sys_days(2026y / December / 19) + 10h;
  struct Case {
    const char* text;
    // Empty where the text has to be refused.
    std::optional<Instant> instant;
  };
  // The 1677 and 2262 texts lie one nanosecond outside either end of a signed 64-bit nanosecond
  // count. Offsets carry two others out of the four-digit years: +01:00 at the start of year 0000
  // lands in the year before, and -23:59 at the end of 9999 lands in year 10000. Ten nines in a
  // fraction lose the tenth digit and are not rounded up.
  const std::vector<Case> cases = {
      {"2026-12-19T10:00:00Z", at(base)},
      {"2026-12-19t10:00:00z", at(base)},
      {"2026-12-19 10:00:00Z", at(base)},
      {"2026-12-19T12:30:00+02:30", at(base)},
      {"2026-12-19T05:00:00-05:00", at(base)},
      {"2026-12-19T10:00:00.25Z", at(base, 250ms)},
      {"2026-12-19T10:00:00.000000001Z", at(base, 1ns)},
      {"2026-12-19T10:00:00.9999999999Z", at(base, 999999999ns)},
      {"2016-12-31T23:59:60Z", at(sys_days(2016y / December / 31) + 23h + 59min + 59s)},
      // Beyond what the system clock's nanoseconds hold (1678 to 2262), read as the calendar has them.
      {"1600-01-01T00:00:00Z", at(sys_days(1600y / January / 1))},
      {"2263-01-01T00:00:00Z", at(sys_days(2263y / January / 1))},
      {"1677-09-21T00:12:43.145224191Z", at(sys_days(1677y / September / 21) + 12min + 43s, 145224191ns)},
      {"2262-04-11T23:47:16.854775808Z", at(sys_days(2262y / April / 11) + 23h + 47min + 16s, 854775808ns)},
      {"0000-01-01T00:00:00Z", at(sys_days(year(0) / January / 1))},
      {"0000-01-01T00:00:00+01:00", at(sys_days(year(0) / January / 1) - 1h)},
      {"9999-12-31T23:59:59.999999999-23:59", at(sys_days(9999y / December / 31) + 23h + 59min + 59s + 23h + 59min, 999999999ns)},
      {"2026-12-19T10:00:00", std::nullopt},      // no offset
      {"2026-12-19T10:00Z", std::nullopt},        // no seconds
      {"2026-02-30T10:00:00Z", std::nullopt},     // no such day
      {"2026-12-19T24:00:00Z", std::nullopt},
      {"2026-12-19T10:00:00.Z", std::nullopt},
      {"2026-12-19T10:00:00+0200", std::nullopt},
      {"2026-12-19T10:00:00Zjunk", std::nullopt},
      {"26-12-19T10:00:00Z", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = platform::time::parse_rfc3339(c.text);
    EXPECT_EQ(read.has_value(), c.instant.has_value()) << c.text;
    // The expectation above does not stop the test, so neither optional may be read unless both
    // hold a value.
    if (read && c.instant) {
      EXPECT_EQ(read->seconds, c.instant->seconds) << c.text;
      EXPECT_EQ(read->subsecond, c.instant->subsecond) << c.text;
    }
  }
  // The calendar's order, across the system clock's range.
  const auto instant = [](const char* text) { return *platform::time::parse_rfc3339(text); };
  // The defaulted comparison goes by seconds first and looks at subsecond only when they are
  // equal.
  EXPECT_LT(instant("1600-01-01T00:00:00Z"), instant("1970-01-01T00:00:00Z"));
  EXPECT_LT(instant("2026-12-19T10:00:00Z"), instant("2263-01-01T00:00:00Z"));
  // Same whole second, so the fraction decides.
  EXPECT_LT(instant("2263-01-01T00:00:00Z"), instant("2263-01-01T00:00:00.5Z"));
  // Half a second before the epoch is held as second -1 plus 500 ms, so the seconds alone put it
  // first.
  EXPECT_LT(instant("1969-12-31T23:59:59.5Z"), instant("1970-01-01T00:00:00Z"));
}

TEST(Rfc3339, InstantsOfTheSystemClockKeepTheirNanoseconds) {
  using namespace std::chrono;
  using platform::time::Instant;
  const auto after = Instant::of(system_clock::time_point(sys_days(2026y / December / 19) + 10h + 5ns));
  EXPECT_EQ(after.seconds, sys_days(2026y / December / 19) + 10h);
  EXPECT_EQ(after.subsecond, 5ns);
  // This is 0.75 s before the epoch. Cutting towards zero would give second 0 and minus 750 ms,
  // outside the range of subsecond.
  const auto before = Instant::of(system_clock::time_point(sys_days(1969y / December / 31) + 23h + 59min + 59s + 250ms));
  EXPECT_EQ(before.seconds, sys_days(1969y / December / 31) + 23h + 59min + 59s);
  EXPECT_EQ(before.subsecond, 250ms);
  // Equality compares both members, so the parser and the clock conversion must split an instant
  // in the same way.
  EXPECT_EQ(*platform::time::parse_rfc3339("1969-12-31T23:59:59.25Z"), before);
}

}  // namespace
