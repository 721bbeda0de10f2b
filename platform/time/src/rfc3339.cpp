// RFC 3339 in UTC from the civil calendar of <chrono> (no time zone database needed).
#include "platform_time/rfc3339.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace platform::time {

std::string rfc3339_utc(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(instant);
  // floor goes to the earlier day also before 1970, so the time of day is never negative: one hour
  // before the epoch is 1969-12-31 and 23:00, not 1970-01-01 and minus one hour.
  const auto day = floor<days>(ns);
  const year_month_day date{day};
  const hh_mm_ss clock{ns - day};
  const long long fraction = clock.subseconds().count();
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  // The coarsest unit is tried first. Zero is divisible by all of them, hence the extra test. 120
  // ms gives ".120", while 123400 ns leaves 400 over a whole microsecond and needs all nine
  // digits.
  if (fraction % 1000000 == 0 && fraction != 0) {
    text += fmt::format(".{:03}", fraction / 1000000);
  } else if (fraction % 1000 == 0 && fraction != 0) {
    text += fmt::format(".{:06}", fraction / 1000);
  } else if (fraction != 0) {
    text += fmt::format(".{:09}", fraction);
  }
  return text + "+00:00";
}

namespace {

// Exactly `count` ASCII digits at `at`; the position moves past them.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t count) {
  // A failure here or at a non-digit leaves the position where it was.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += count;
  return value;
}

// Moves past one character if it is among the choices; otherwise, or at the end of the text,
// nothing moves, so optional parts can simply be tried.
bool take(std::string_view text, std::size_t& at, std::string_view choices) {
  if (at >= text.size() || choices.find(text[at]) == std::string_view::npos) return false;
  ++at;
  return true;
}

}  // namespace

Instant Instant::of(std::chrono::system_clock::time_point instant) {
  // Rounding down keeps the remainder within 0 to 999 999 999 ns: 0.75 s before the epoch becomes
  // second -1 plus 250 ms.
  const auto whole = std::chrono::floor<std::chrono::seconds>(instant);
  return {std::chrono::sys_seconds{whole.time_since_epoch()},
          std::chrono::duration_cast<std::chrono::nanoseconds>(instant - whole)};
}

std::optional<Instant> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  std::size_t at = 0;
  const auto y = digits(text, at, 4);
  if (!y || !take(text, at, "-")) return std::nullopt;
  const auto mo = digits(text, at, 2);
  if (!mo || !take(text, at, "-")) return std::nullopt;
  const auto d = digits(text, at, 2);
  if (!d || !take(text, at, "Tt ")) return std::nullopt;
  const auto h = digits(text, at, 2);
  if (!h || !take(text, at, ":")) return std::nullopt;
  const auto mi = digits(text, at, 2);
  if (!mi || !take(text, at, ":")) return std::nullopt;
  const auto s = digits(text, at, 2);
  if (!s) return std::nullopt;
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // ok() knows month lengths and leap years, so 30 February fails here. Second 60 is let through
  // at any minute and lowered to 59 below.
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;

  nanoseconds fraction{0};
  if (take(text, at, ".")) {
    const std::size_t start = at;
    // What one unit of the next digit is worth, in nanoseconds: ".25" adds 200,000,000 and
    // 50,000,000. After nine digits it is 0, so further digits add nothing and cannot overflow.
    long long scale = 100000000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      fraction += nanoseconds{(text[at] - '0') * scale};
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }

  minutes offset{0};
  if (take(text, at, "Zz")) {
    // UTC
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const bool east = text[at] == '+';
    ++at;
    const auto oh = digits(text, at, 2);
    if (!oh || !take(text, at, ":")) return std::nullopt;
    const auto om = digits(text, at, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = hours{*oh} + minutes{*om};
    if (!east) offset = -offset;
  } else {
    return std::nullopt;
  }
  // Anything left after the offset makes the whole text invalid.
  if (at != text.size()) return std::nullopt;

  // Seconds since the epoch in 64 bits reach far beyond year 9999 either way.
  const sys_seconds local = sys_days{date} + hours{*h} + minutes{*mi} + seconds{std::min(*s, 59)};
  // The written time is UTC plus the offset, so the offset is taken off: 12:30 at +02:30 is 10:00,
  // and 05:00 at -05:00 is 10:00 as well.
  return Instant{local - offset, fraction};
}

}  // namespace platform::time
