// RFC 3339 text: the fraction's three lengths, none for a whole second, the fixed offset, and
// dates far from the epoch.
#include "platform_time/rfc3339.hpp"

#include <gtest/gtest.h>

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

}  // namespace
