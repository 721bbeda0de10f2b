// Hand-written disk heads for damaged and hostile cards that the standard tools refuse to
// make: a DOS partition table with one entry, and a FAT32 boot sector with the first sector of
// its FAT, claiming whatever the case needs. Nothing else of the file is touched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::testing {

// One primary entry (entry 1) and the boot signature in sector 0.
void write_mbr(const std::string& path, std::uint8_t type, std::uint32_t first_lba, std::uint32_t sector_count);

struct RawFat32 {
  std::uint64_t start_lba = 2048;  // where the volume lies in the file, in 512-byte sectors
  std::uint32_t total_sectors = 0;
  std::uint8_t sectors_per_cluster = 1;
  std::uint16_t reserved_sectors = 32;
  std::uint32_t fat_sectors = 0;  // of each of the two FATs
  std::uint32_t root_cluster = 2;
  // Entries 0, 1, 2, ... of the first FAT sector (at most 128); the rest of it stays zero.
  std::vector<std::uint32_t> fat;
};

// The boot sector at the volume's start and the first sector of its first FAT.
void write_raw_fat32(const std::string& path, const RawFat32& volume);

// A FAT32 volume claiming the most a boot sector can: 2^32 − 2049 sectors of 16 KiB clusters
// (about 134 million clusters, 2 TiB), with a root directory chain 2 → 3 → 2.
RawFat32 claimed_2tib_fat32_with_looping_root();

}  // namespace platform::testing
