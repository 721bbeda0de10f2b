// FAT's local-time date and time fields.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform::fat {

struct FatTimestamp {
  std::uint16_t date = 0;
  std::uint16_t time = 0;
  std::uint8_t tenths = 0;  // 10 ms units beyond the even second, 0-199
};

FatTimestamp fat_timestamp(std::chrono::system_clock::time_point when);

}  // namespace platform::fat
