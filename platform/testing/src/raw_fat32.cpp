// Little-endian fields written straight into the file at their sector's position.
#include "platform_testing/raw_fat32.hpp"

#include <array>
#include <fstream>
#include <stdexcept>

namespace platform::testing {
namespace {

using Sector = std::array<std::uint8_t, 512>;

// The cast keeps the low byte and drops everything above bit 16, so put32 can hand over its whole
// value for the low half.
void put16(Sector& s, std::size_t at, std::uint32_t v) {
  s[at] = static_cast<std::uint8_t>(v);
  s[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// The low half goes first: 0x0FFFFFF8 is stored as F8 FF FF 0F.
void put32(Sector& s, std::size_t at, std::uint32_t v) {
  put16(s, at, v);
  put16(s, at + 2, v >> 16);
}

// Opening for both reading and writing keeps the rest of the image; it also means the file must
// exist already, since this mode creates none.
void write_sector(const std::string& path, std::uint64_t lba, const Sector& sector) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!file) throw std::runtime_error("cannot open " + path);
  file.seekp(static_cast<std::streamoff>(lba * sector.size()));
  file.write(reinterpret_cast<const char*>(sector.data()), sector.size());
  if (!file) throw std::runtime_error("cannot write " + path);
}

}  // namespace

void write_mbr(const std::string& path, std::uint8_t type, std::uint32_t first_lba, std::uint32_t sector_count) {
  Sector s{};
  // The first of the four partition entries starts at byte 446. The other three stay zero, and so
  // do this entry's cylinder/head/sector fields.
  s[446 + 4] = type;
  put32(s, 446 + 8, first_lba);
  put32(s, 446 + 12, sector_count);
  s[510] = 0x55;
  s[511] = 0xAA;
  write_sector(path, 0, s);
}

void write_raw_fat32(const std::string& path, const RawFat32& v) {
  // Checked before the first write, so refused values leave the file untouched.
  if (v.fat.size() > 128) throw std::invalid_argument("one FAT sector holds 128 entries");
  Sector boot{};
  boot[0] = 0xEB;
  boot[1] = 0x58;
  boot[2] = 0x90;
  put16(boot, 11, 512);
  boot[13] = v.sectors_per_cluster;
  put16(boot, 14, v.reserved_sectors);
  boot[16] = 2;
  put16(boot, 17, 0);   // FAT32: no fixed root directory
  put16(boot, 19, 0);
  boot[21] = 0xF8;
  put16(boot, 22, 0);   // FAT32: the FAT size is at 36
  put32(boot, 32, v.total_sectors);
  put32(boot, 36, v.fat_sectors);
  put32(boot, 44, v.root_cluster);
  put16(boot, 48, 0);   // no information sector
  boot[510] = 0x55;
  boot[511] = 0xAA;
  write_sector(path, v.start_lba, boot);

  Sector fat{};
  // Entry i describes cluster i at byte i * 4; entries not given stay 0, which marks a free
  // cluster.
  for (std::size_t i = 0; i < v.fat.size(); ++i) put32(fat, i * 4, v.fat[i]);
  write_sector(path, v.start_lba + v.reserved_sectors, fat);
}

RawFat32 claimed_2tib_fat32_with_looping_root() {
  RawFat32 v;
  v.total_sectors = 0xFFFFFFFFu - 2048;
  v.sectors_per_cluster = 32;
  // 2^20 sectors of 128 entries hold 134,217,728 clusters, more than the 134,217,663 that the
  // total makes at 32 sectors each.
  v.fat_sectors = 1u << 20;  // 512 MiB each: room for every claimed cluster
  // Cluster 2 leads to 3 and 3 back to 2, so a chain entering either one never reaches an end
  // mark.
  v.fat = {0x0FFFFFF8, 0x0FFFFFFF, 3, 2};
  return v;
}

}  // namespace platform::testing
