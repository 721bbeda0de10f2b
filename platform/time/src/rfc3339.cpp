// RFC 3339 in UTC from the civil calendar of <chrono> (no time zone database needed).
#include "platform_time/rfc3339.hpp"

#include <fmt/format.h>

namespace platform::time {

std::string rfc3339_utc(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(instant);
  const auto day = floor<days>(ns);
  const year_month_day date{day};
  const hh_mm_ss clock{ns - day};
  const long long fraction = clock.subseconds().count();
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (fraction % 1000000 == 0 && fraction != 0) {
    text += fmt::format(".{:03}", fraction / 1000000);
  } else if (fraction % 1000 == 0 && fraction != 0) {
    text += fmt::format(".{:06}", fraction / 1000);
  } else if (fraction != 0) {
    text += fmt::format(".{:09}", fraction);
  }
  return text + "+00:00";
}

}  // namespace platform::time
