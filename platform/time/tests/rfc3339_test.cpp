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
  const auto at = [&](nanoseconds since_midnight) { return system_clock::time_point(day + since_midnight); };
  struct Case {
    nanoseconds offset;
    const char* text;
  };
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
  EXPECT_EQ(platform::time::rfc3339_utc(sys_days(2000y / February / 29) + 1s), "2000-02-29T00:00:01+00:00");
  EXPECT_EQ(platform::time::rfc3339_utc(sys_days(1969y / December / 31) + 23h), "1969-12-31T23:00:00+00:00");
}

TEST(Rfc3339, ReadsTheInstantOfATimeStamp) {
  using namespace std::chrono;
  const auto base = sys_days(2026y / December / 19) + 10h;
  struct Case {
    const char* text;
    std::optional<system_clock::time_point> instant;
  };
  const std::vector<Case> cases = {
      {"2026-12-19T10:00:00Z", base},
      {"2026-12-19t10:00:00z", base},
      {"2026-12-19 10:00:00Z", base},
      {"2026-12-19T12:30:00+02:30", base},
      {"2026-12-19T05:00:00-05:00", base},
      {"2026-12-19T10:00:00.25Z", base + 250ms},
      {"2026-12-19T10:00:00.000000001Z", base + nanoseconds(1)},
      {"2016-12-31T23:59:60Z", sys_days(2016y / December / 31) + 23h + 59min + 59s},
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
    if (read && c.instant) EXPECT_EQ(*read, *c.instant) << c.text;
  }
}

}  // namespace
