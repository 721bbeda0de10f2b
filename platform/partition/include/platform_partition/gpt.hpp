// Reader of the primary GUID partition table (header in sector 1, entries where it says).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform_core/result.hpp"
#include "platform_partition/guid.hpp"

namespace platform::partition {

struct GptEntry {
  std::uint32_t index = 0;  // slot in the entry array, from 0
  Guid type;
  Guid unique;
  std::uint64_t first_lba = 0;
  std::uint64_t last_lba = 0;  // inclusive
  std::uint64_t attributes = 0;
  std::string name;  // UTF-8
};

struct Gpt {
  Guid disk;
  std::uint64_t first_usable_lba = 0;
  std::uint64_t last_usable_lba = 0;
  std::uint64_t entries_lba = 0;
  std::uint32_t entry_count = 0;
  std::uint32_t entry_size = 0;
  // Used slots only (type GUID not zero), in table order.
  std::vector<GptEntry> entries;
};

Result<Gpt> read_gpt(std::span<const std::uint8_t> head);

}  // namespace platform::partition
