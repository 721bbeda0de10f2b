// The Rockchip boot file that carries a board's SPL loader: the header's two entry tables
// (codes 0x471 and 0x472) walked into the list of entries to send. Pure: works on the whole
// file in memory.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform_core/result.hpp"

namespace rockchip_usb {

struct LoaderEntry {
  std::vector<std::uint8_t> data;
  std::uint16_t code = 0;     // 0x471 or 0x472
  std::uint32_t delay_ms = 0;  // pause after the entry has been sent
  bool operator==(const LoaderEntry&) const = default;
};

inline constexpr std::size_t kLoaderHeaderSize = 102;
inline constexpr std::size_t kLoaderEntrySize = 57;

// Every 0x471 entry, then every 0x472 entry, each table in index order; or one of "The USB
// loader is too short", "The USB loader is not a Rockchip boot file", "The USB loader has a
// truncated entry", "The USB loader has truncated data".
platform::Result<std::vector<LoaderEntry>> parse_rockchip_loader(std::span<const std::uint8_t> file);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace rockchip_usb
