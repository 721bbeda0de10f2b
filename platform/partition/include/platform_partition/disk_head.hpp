// The first bytes of a disk, held in memory, read as a device of 512-byte sectors. Both table
// readers work only on this head: a table that points beyond it is an error, never a device read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform_core/result.hpp"

namespace platform::partition {

inline constexpr std::size_t sector_size = 512;
inline constexpr std::size_t max_head_size = 1024 * 1024;

class DiskHead {
 public:
  // Anything beyond the first megabyte is ignored.
  explicit DiskHead(std::span<const std::uint8_t> bytes);

  std::uint64_t sector_count() const { return bytes_.size() / sector_size; }

  // `count` whole sectors starting at `lba`, or an error naming the sector that is missing.
  Result<std::span<const std::uint8_t>> sectors(std::uint64_t lba, std::uint64_t count) const;

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace platform::partition
