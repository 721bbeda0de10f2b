// Test images: disks partitioned by sfdisk with FAT partitions made by mkfs.fat, files put in
// with mcopy, and checks with mtype, mdir and fsck.fat.
#pragma once

#include <cstdint>
#include <string>

#include "platform_testing/temp_dir.hpp"
#include "platform_testing/tool_run.hpp"

namespace platform::testing {

struct FatImage {
  std::string path;
  std::uint64_t offset = 1024 * 1024;
  std::uint64_t length = 0;

  std::string mtools_image() const { return path + "@@" + std::to_string(offset); }
  // Copies a host file into the partition at `target` ("::/CMDLINE.TXT").
  void put(const std::string& contents, const std::string& target, const TempDir& dir) const;
  ToolRun type(const std::string& target) const;
  ToolRun list(const std::string& directory = "::/") const;
  // fsck.fat -n on a copy of the partition.
  ToolRun check(const TempDir& dir) const;
};

// A DOS-partitioned disk with one FAT partition at 1 MiB labelled "VELMORA": fat_bits 12, 16
// or 32; size_kib the partition size; sectors_per_cluster for mkfs.fat -s.
FatImage make_fat_image(const TempDir& dir, int fat_bits, std::uint64_t size_kib,
                        int sectors_per_cluster, const std::string& mbr_type = "c");

// A disk image of `total_bytes` partitioned by the sfdisk script.
std::string make_disk(const TempDir& dir, const std::string& name, const std::string& sfdisk_script,
                      std::uint64_t total_bytes);
// mkfs.fat on the partition at `start_sector` of `path`, labelled "BOOT".
FatImage format_fat(const std::string& path, std::uint64_t start_sector, int fat_bits, std::uint64_t size_kib,
                    int sectors_per_cluster);

}  // namespace platform::testing
