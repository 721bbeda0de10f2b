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

// An instant as whole seconds since 1970-01-01 00:00 UTC and the nanoseconds after them. It
// holds every time a time stamp can name (years 0000 to 9999), which the system clock's 64-bit
// nanoseconds (years 1678 to 2262) cannot; instants compare as the calendar orders them.
struct Instant {
  std::chrono::sys_seconds seconds{};
  std::chrono::nanoseconds subsecond{0};  // 0 to 999 999 999

  static Instant of(std::chrono::system_clock::time_point instant);
  Instant minus(std::chrono::seconds span) const { return {seconds - span, subsecond}; }
  auto operator<=>(const Instant&) const = default;
};

// The instant of "YYYY-MM-DD", "T", "t" or " ", "hh:mm:ss", an optional fraction of a second,
// then "Z", "z" or "+hh:mm"/"-hh:mm"; nothing for anything else (a missing offset included,
// since local time is unknowable here). A leap second (:60) counts as :59. Digits of the
// fraction beyond nanoseconds are read and dropped.
std::optional<Instant> parse_rfc3339(std::string_view text);

}  // namespace platform::time
