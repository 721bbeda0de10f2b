// Fixture builders over truncate, sfdisk, mkfs.fat, mtools, dd and fsck.fat.
#include "platform_testing/fat_image.hpp"

#include <cstdlib>
#include <fstream>

namespace platform::testing {

FatImage make_fat_image(const TempDir& dir, int fat_bits, std::uint64_t size_kib, int sectors_per_cluster,
                        const std::string& mbr_type) {
  ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
  FatImage image;
  image.path = (dir / ("fat" + std::to_string(fat_bits) + ".img")).string();
  image.length = size_kib * 1024;
  // Leaves 1 MiB before the partition and 1 MiB after it: a size_kib of 1024 gives a 3 MiB file.
  must(run_tool({"truncate", "-s", std::to_string(image.offset + image.length + 1024 * 1024), image.path}),
       "truncate");
  // sfdisk counts 512-byte sectors, hence two per KiB; start 2048 is the 1 MiB that offset
  // defaults to.
  must(run_tool({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", image.path},
                "label: dos\nstart=2048, size=" + std::to_string(size_kib * 2) + ", type=" + mbr_type + "\n"),
       "sfdisk");
  must(run_tool({"mkfs.fat", "-F", std::to_string(fat_bits), "-s", std::to_string(sectors_per_cluster),
                 "--offset", "2048", "-n", "VELMORA", image.path, std::to_string(size_kib)}),
       "mkfs.fat");
  return image;
}

void FatImage::put(const std::string& contents, const std::string& target, const TempDir& dir) const {
  const auto host = dir / "put.tmp";
  // The temporary stream is closed at the end of this statement, so the contents are on file
  // before mcopy reads them.
  std::ofstream(host, std::ios::binary) << contents;
  must(run_tool({"mcopy", "-o", "-i", mtools_image(), host.string(), target}), "mcopy");
}

ToolRun FatImage::type(const std::string& target) const {
  return run_tool({"mtype", "-i", mtools_image(), target});
}

ToolRun FatImage::list(const std::string& directory) const {
  return run_tool({"mdir", "-a", "-i", mtools_image(), directory});
}

ToolRun FatImage::check(const TempDir& dir) const {
  // Byte offsets, because a partition need not start on a whole MiB.
  const auto copy = (dir / "partition.img").string();
  // The flags make skip and count mean bytes, although the block size stays 1 MiB for speed.
  must(run_tool({"dd", "if=" + path, "of=" + copy, "iflag=skip_bytes,count_bytes", "bs=1M",
                 "skip=" + std::to_string(offset), "count=" + std::to_string(length), "status=none"}),
       "dd");
  return run_tool({"fsck.fat", "-n", copy});
}

std::string make_disk(const TempDir& dir, const std::string& name, const std::string& sfdisk_script,
                      std::uint64_t total_bytes) {
  ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
  const auto path = (dir / name).string();
  must(run_tool({"truncate", "-s", std::to_string(total_bytes), path}), "truncate");
  must(run_tool({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", path}, sfdisk_script), "sfdisk");
  return path;
}

FatImage format_fat(const std::string& path, std::uint64_t start_sector, int fat_bits, std::uint64_t size_kib,
                    int sectors_per_cluster) {
  FatImage image;
  image.path = path;
  // Sector 2048 becomes byte offset 1048576, the unit mtools expects after "@@".
  image.offset = start_sector * 512;
  image.length = size_kib * 1024;
  must(run_tool({"mkfs.fat", "-F", std::to_string(fat_bits), "-s", std::to_string(sectors_per_cluster),
                 "--offset", std::to_string(start_sector), "-n", "BOOT", path, std::to_string(size_kib)}),
       "mkfs.fat");
  return image;
}

}  // namespace platform::testing
