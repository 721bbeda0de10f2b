// Boot sector parsing. The FAT type follows from the cluster count alone, as FAT defines it.
#include "geometry.hpp"

#include <bit>

#include <fmt/format.h>

#include "platform_core/little_endian.hpp"

namespace platform::fat {

// Turns the first 512 bytes of a volume into byte offsets and sizes, or returns a failure text at
// the first check that does not hold. Sector and cluster sizes are checked before anything is
// divided or multiplied by them. The regions then follow each other in the order reserved sectors,
// FAT copies, fixed root directory, data. What is left for data gives the cluster count, which
// sets the type, and the type decides whether the FAT32 fields are read.
Result<Geometry> parse_boot_sector(std::span<const std::uint8_t> s, std::uint64_t stream_size) {
  if (s.size() < 512) return fail("the boot sector is incomplete");
  if (s[510] != 0x55 || s[511] != 0xAA) return fail("the boot sector has no boot signature");
  if (s[0] != 0xEB && s[0] != 0xE9) return fail("the boot sector does not start with a jump");

  Geometry g;
  g.bytes_per_sector = le16(s, 11);
  const std::uint32_t sectors_per_cluster = s[13];
  const std::uint32_t reserved = le16(s, 14);
  g.num_fats = s[16];
  const std::uint32_t root_entries = le16(s, 17);
  std::uint32_t total_sectors = le16(s, 19);
  if (total_sectors == 0) total_sectors = le32(s, 32);
  std::uint32_t fat_sectors = le16(s, 22);
  // A zero 16-bit FAT size is how the FAT32 layout shows itself. The flag is kept so that it can
  // be held against the type the cluster count gives.
  const bool fat32_layout = fat_sectors == 0;
  if (fat32_layout) fat_sectors = le32(s, 36);

  const auto bps = g.bytes_per_sector;
  if (bps < 512 || bps > 4096 || !std::has_single_bit(bps)) {
    return fail(fmt::format("the boot sector gives {} bytes per sector", bps));
  }
  if (sectors_per_cluster == 0 || !std::has_single_bit(sectors_per_cluster)) {
    return fail(fmt::format("the boot sector gives {} sectors per cluster", sectors_per_cluster));
  }
  if (reserved == 0 || g.num_fats == 0 || fat_sectors == 0 || total_sectors == 0) {
    return fail("the boot sector describes no usable layout");
  }
  g.cluster_size = bps * sectors_per_cluster;
  g.fat_offset = std::uint64_t{reserved} * bps;
  g.fat_bytes = std::uint64_t{fat_sectors} * bps;
  g.root_offset = g.fat_offset + g.fat_bytes * g.num_fats;
  g.root_bytes = root_entries * 32;
  // Rounds a partly filled last sector up: 512 entries take 16384 bytes, or 32 sectors of 512.
  const std::uint64_t root_sectors = (g.root_bytes + bps - 1) / bps;
  const std::uint64_t data_sector = reserved + std::uint64_t{fat_sectors} * g.num_fats + root_sectors;
  // Also keeps the unsigned subtraction below from wrapping.
  if (data_sector >= total_sectors) return fail("the boot sector leaves no room for data");
  g.data_offset = data_sector * bps;
  const std::uint64_t clusters = (total_sectors - data_sector) / sectors_per_cluster;
  if (clusters == 0 || clusters > 0x0FFFFFF5) {
    return fail(fmt::format("the volume has {} clusters", clusters));
  }
  g.cluster_count = static_cast<std::uint32_t>(clusters);
  g.type = clusters < 4085 ? FatType::fat12 : clusters < 65525 ? FatType::fat16 : FatType::fat32;

  // Clusters are numbered from 2, so the table has two entries more than there are clusters. FAT12
  // packs two entries in three bytes: 2000 clusters need (2002 * 3 + 1) / 2 = 3003 bytes.
  const std::uint64_t entries = std::uint64_t{g.cluster_count} + 2;
  const std::uint64_t needed = g.type == FatType::fat12   ? (entries * 3 + 1) / 2
                               : g.type == FatType::fat16 ? entries * 2
                                                          : entries * 4;
  if (needed > g.fat_bytes) return fail("the FAT is too small for the volume's clusters");

  if (g.type == FatType::fat32) {
    if (!fat32_layout || root_entries != 0) {
      return fail("the boot sector mixes FAT32 and FAT12/16 fields");
    }
    g.root_cluster = le32(s, 44);
    if (g.root_cluster < 2 || g.root_cluster > g.max_cluster()) {
      return fail(fmt::format("the root directory starts at invalid cluster {}", g.root_cluster));
    }
    const std::uint32_t fsinfo = le16(s, 48);
    // 0 and 0xFFFF mean there is no such sector. A number outside the reserved area is ignored,
    // not refused, and leaves the offset 0.
    if (fsinfo != 0 && fsinfo != 0xFFFF && fsinfo < reserved) g.fsinfo_offset = std::uint64_t{fsinfo} * bps;
    const std::uint32_t flags = le16(s, 40);
    g.mirrored = (flags & 0x80) == 0;
    g.active_fat = flags & 0x0F;
    if (!g.mirrored && g.active_fat >= g.num_fats) return fail("the active FAT does not exist");
  } else if (root_entries == 0) {
    return fail("the FAT12/16 volume has no root directory");
  }

  const std::uint64_t volume_bytes = std::uint64_t{total_sectors} * bps;
  if (volume_bytes > stream_size) {
    return fail(fmt::format("the file system ({} bytes) is larger than its partition ({} bytes)",
                            volume_bytes, stream_size));
  }
  return g;
}

}  // namespace platform::fat
