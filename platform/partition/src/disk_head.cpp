// Bounds-checked access to the in-memory head of a disk.
#include "platform_partition/disk_head.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace platform::partition {

// Cuts the caller's bytes to the first 1 MiB without copying them, so the caller must keep them
// alive while the head or a span from sectors() is in use.
DiskHead::DiskHead(std::span<const std::uint8_t> bytes)
    : bytes_(bytes.first(std::min(bytes.size(), max_head_size))) {}

Result<std::span<const std::uint8_t>> DiskHead::sectors(std::uint64_t lba,
                                                        std::uint64_t count) const {
  const std::uint64_t available = sector_count();
  // Testing lba first keeps available - lba from wrapping below zero.
  if (lba >= available || count > available - lba) {
    return fail(fmt::format("sector {} lies beyond the {} sectors of the disk head", 
                            lba >= available ? lba : available, available));
  }
  return bytes_.subspan(lba * sector_size, count * sector_size);
}

}  // namespace platform::partition
