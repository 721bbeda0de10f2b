// Where things are on a FAT volume, taken from its boot sector and checked against the stream.
#pragma once

#include <cstdint>
#include <span>

#include "platform_core/result.hpp"
#include "platform_fat/file_system.hpp"

namespace platform::fat {

struct Geometry {
  FatType type = FatType::fat12;
  std::uint32_t bytes_per_sector = 0;
  std::uint32_t cluster_size = 0;
  std::uint32_t num_fats = 0;
  std::uint64_t fat_offset = 0;  // first FAT, bytes from the volume start
  std::uint64_t fat_bytes = 0;   // size of one FAT copy
  std::uint64_t root_offset = 0;  // FAT12/16 fixed root directory
  std::uint32_t root_bytes = 0;
  std::uint64_t data_offset = 0;  // cluster 2
  std::uint32_t cluster_count = 0;
  std::uint32_t root_cluster = 0;  // FAT32
  std::uint64_t fsinfo_offset = 0;  // FAT32, 0 when the volume has none
  // FAT32 may disable mirroring and keep one active FAT; otherwise every copy is written.
  bool mirrored = true;
  std::uint32_t active_fat = 0;

  std::uint32_t max_cluster() const { return cluster_count + 1; }
  std::uint64_t cluster_offset(std::uint32_t cluster) const {
    return data_offset + static_cast<std::uint64_t>(cluster - 2) * cluster_size;
  }
};

Result<Geometry> parse_boot_sector(std::span<const std::uint8_t> sector, std::uint64_t stream_size);

}  // namespace platform::fat
