// Dates before 1980 cannot be stored and are clamped to its first day; after 2107 to its last.
#include "timestamps.hpp"

#include <ctime>

namespace platform::fat {

// Breaks a time point into the process's local time and packs it into FAT's bit fields, with years
// counted from 1980 and seconds halved.
FatTimestamp fat_timestamp(std::chrono::system_clock::time_point when) {
  const auto seconds = std::chrono::system_clock::to_time_t(when);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  int year = local.tm_year + 1900;
  FatTimestamp out;
  if (year < 1980) return FatTimestamp{(0 << 9) | (1 << 5) | 1, 0, 0};
  if (year > 2107) return FatTimestamp{(127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29, 199};
  out.date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  // A leap second would halve to 30, outside the field's 0-29.
  const int second = local.tm_sec > 59 ? 59 : local.tm_sec;
  out.time = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (second / 2));
  // Halving loses the odd second, so it returns here as 100: second 57 with 340 ms stores 28 and
  // 134.
  out.tenths = static_cast<std::uint8_t>((second % 2) * 100 + (ms < 0 ? 0 : ms) / 10);
  return out;
}

}  // namespace platform::fat
