// Test images: a DOS-partitioned disk with one FAT partition made by mkfs.fat, files put in
// with mcopy, and checks with mtype, mdir and fsck.fat.
#pragma once

#include <cstdint>
#include <string>

#include "support/tool.hpp"

namespace test_support {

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

// fat_bits 12, 16 or 32; size_kib the partition size; sectors_per_cluster for mkfs.fat -s.
FatImage make_fat_image(const TempDir& dir, int fat_bits, std::uint64_t size_kib,
                        int sectors_per_cluster, const std::string& mbr_type = "c");

}  // namespace test_support
