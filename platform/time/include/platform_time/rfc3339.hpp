// RFC 3339 time stamps: the text of an instant in UTC, and the instant a time stamp names.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform::time {

// "2027-03-19T04:05:06+00:00", with a fraction only when the instant has one: 3 digits for
// whole milliseconds, 6 for whole microseconds, else 9. The offset is always written
// "+00:00", never "Z".
std::string rfc3339_utc(std::chrono::system_clock::time_point instant);

// The instant of "YYYY-MM-DD", "T", "t" or " ", "hh:mm:ss", an optional fraction of a second,
// then "Z", "z" or "+hh:mm"/"-hh:mm"; nothing for anything else (a missing offset included,
// since local time is unknowable here). A leap second (:60) counts as :59.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace platform::time
