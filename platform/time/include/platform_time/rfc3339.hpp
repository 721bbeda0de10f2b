// RFC 3339 text of an instant, in UTC.
#pragma once

#include <chrono>
#include <string>

namespace platform::time {

// "2027-03-19T04:05:06+00:00", with a fraction only when the instant has one: 3 digits for
// whole milliseconds, 6 for whole microseconds, else 9. The offset is always written
// "+00:00", never "Z".
std::string rfc3339_utc(std::chrono::system_clock::time_point instant);

}  // namespace platform::time
