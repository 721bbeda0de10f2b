// Test fixtures for boot-partition work: outside tools run from argument vectors, temporary
// directories, and DOS/GPT images with FAT partitions made by sfdisk, mkfs.fat and mtools.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>


namespace fat_fixture {

struct ToolRun {
  int exit_code = -1;
  std::string output;  // standard output and error together
};

ToolRun run_tool(const std::vector<std::string>& argv, const std::string& input = {});

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::vector<unsigned char> read_file(const std::filesystem::path& path, std::size_t max = SIZE_MAX);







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

FatImage make_fat_image(const TempDir& dir, int fat_bits, std::uint64_t size_kib,
                        int sectors_per_cluster, const std::string& mbr_type = "c");

// A disk image of `total_bytes` partitioned by the sfdisk script.
std::string make_disk(const TempDir& dir, const std::string& name, const std::string& sfdisk_script,
                      std::uint64_t total_bytes);
// mkfs.fat on the partition at `start_sector` of `path`.
FatImage format_fat(const std::string& path, std::uint64_t start_sector, int fat_bits, std::uint64_t size_kib,
                    int sectors_per_cluster);

}  // namespace fat_fixture
