// Mounting, statistics and the bookkeeping written on close.
#include "platform_fat/file_system.hpp"

#include <array>

#include "access.hpp"
#include "platform_core/little_endian.hpp"
#include "directory_table.hpp"
#include "platform_core/try.hpp"
#include "volume_io.hpp"

namespace platform::fat {
namespace {

// Builds a mounted file system from a stream and writes its bookkeeping back on close. mount()
// parses the boot sector, creates the FAT table on top of the geometry, takes the allocation hint
// from the information sector if its three signatures match, and checks the root chain on FAT32.
// Directories, files and statistics then share that one geometry and table. close() writes the FAT
// first, then the information sector, and flushes the stream last.
constexpr std::uint32_t fsinfo_lead = 0x41615252;
constexpr std::uint32_t fsinfo_struct = 0x61417272;
constexpr std::uint32_t fsinfo_trail = 0xAA550000;

}  // namespace

FileSystem::FileSystem(Stream& stream, Options options) : stream_(stream), options_(std::move(options)) {}

// Destruction writes nothing itself, so a caller that wants the free count and hint stored has to
// call close().
FileSystem::~FileSystem() = default;

Result<std::unique_ptr<FileSystem>> FileSystem::mount(Stream& stream, Options options) {
  std::array<std::uint8_t, 512> boot{};
  if (stream.size() < boot.size()) return fail("the partition is too small to hold a FAT file system");
  TRY_STEP("read the boot sector", read_at(stream, 0, boot));
  auto geometry = TRY(parse_boot_sector(boot, stream.size()));

  std::unique_ptr<FileSystem> fs(new FileSystem(stream, std::move(options)));
  // The geometry lives on the heap because the FAT table keeps a reference to it, which needs an
  // address that stays fixed.
  fs->geometry_ = std::make_unique<Geometry>(geometry);
  fs->fat_ = std::make_unique<FatTable>(stream, *fs->geometry_);

  if (fs->geometry_->fsinfo_offset != 0) {
    std::array<std::uint8_t, 512> info{};
    TRY_STEP("read the file-system information sector", read_at(stream, fs->geometry_->fsinfo_offset, info));
    if (le32(info, 0) == fsinfo_lead && le32(info, 484) == fsinfo_struct &&
        le32(info, 508) == fsinfo_trail) {
      fs->fat_->set_next_free_hint(le32(info, 492));
    } else {
      // With the offset at 0, close() skips the sector as well and does not overwrite contents it
      // failed to recognise.
      fs->geometry_->fsinfo_offset = 0;  // not one we can trust or update
    }
  }
  // The root's chain is walked once now, so that a broken volume fails at mount.
  if (fs->geometry_->type == FatType::fat32) {
    const Geometry& g = *fs->geometry_;
    TRY_STEP("the root directory", fs->fat_->chain(g.root_cluster, max_directory_clusters(g), directory_too_long));
  }
  return fs;
}

FatType FileSystem::type() const { return geometry_->type; }

std::uint32_t FileSystem::cluster_size() const { return geometry_->cluster_size; }

std::uint64_t FileSystem::cluster_offset(std::uint32_t cluster) const { return geometry_->cluster_offset(cluster); }

Directory FileSystem::root() {
  // Cluster 0 tells DirectoryTable to use the fixed root area instead of a chain.
  return Directory(this, geometry_->type == FatType::fat32 ? geometry_->root_cluster : 0);
}

Result<Statistics> FileSystem::statistics() {
  TRY(Access::usable(*this));
  auto free = TRY(fat_->free_count());
  return Statistics{geometry_->cluster_size, geometry_->cluster_count, free};
}

Status FileSystem::close() {
  if (closed_) return {};
  // Set at the start, so a second call returns success without repeating the work, even after a
  // failed first one.
  closed_ = true;
  if (auto r = fat_->flush(); !r) return r;
  if (geometry_->fsinfo_offset != 0) {
    std::array<std::uint8_t, 512> info{};
    TRY_STEP("read the file-system information sector", read_at(stream_, geometry_->fsinfo_offset, info));
    // This may scan the whole FAT if nothing has asked for the count yet.
    auto free = TRY(fat_->free_count());
    put_le32(info, 488, free);
    put_le32(info, 492, fat_->next_free_hint());
    TRY_STEP("write the file-system information sector", write_at(stream_, geometry_->fsinfo_offset, info));
  }
  TRY_STEP("flush the file system", stream_.flush());
  return {};
}

}  // namespace platform::fat
