// Reader of the DOS partition table: the four primary entries and the chain of logical
// partitions inside the first extended partition.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "platform_core/result.hpp"

namespace platform::partition {

struct MbrEntry {
  std::uint8_t status = 0;
  std::uint8_t type = 0;
  // Absolute sector numbers on the disk (logical entries are already rebased).
  std::uint32_t first_lba = 0;
  std::uint32_t sector_count = 0;
};

struct Mbr {
  std::array<MbrEntry, 4> primary{};
  // Logical partitions in chain order; unused slots (type 0) are left out.
  std::vector<MbrEntry> logical;
};

inline constexpr std::uint8_t mbr_type_gpt_protective = 0xEE;

bool is_extended_type(std::uint8_t type);

// The chain is bounded: a loop or more than `max_logical_partitions` links is an error.
inline constexpr std::size_t max_logical_partitions = 128;

Result<Mbr> read_mbr(std::span<const std::uint8_t> head);

}  // namespace platform::partition
