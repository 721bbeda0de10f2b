// The daemon package on the boot partition: checked again here, since the file handed over
// may be a copy kept from an earlier download.
#include <flasher_core/velmorad/install.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include <flasher_core/cache/block_cache.hpp>
#include <flasher_core/cache/head_overlay.hpp>
#include <flasher_core/cache/partition_slice.hpp>
#include <flasher_core/engine/boot_partition.hpp>
#include <flasher_core/velmorad/package_choice.hpp>
#include <platform_core/try.hpp>
#include <platform_fat/file_system.hpp>
#include <platform_files/unique_fd.hpp>

namespace flasher_core::velmorad {
namespace {

// The package is read whole; a file larger than this cannot be a daemon package.
constexpr std::uint64_t kMaxPackageBytes = 256ull << 20;

// Gathers the whole file with repeated reads, each at the offset equal to the bytes collected so
// far. The descriptor's own offset is neither used nor moved, and a short read needs no extra
// bookkeeping.
platform::Result<std::vector<std::uint8_t>> read_package(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return platform::fail(std::strerror(errno));
  // A pipe or device is refused before any read, since its st_size says nothing about how much
  // would follow.
  if (!S_ISREG(st.st_mode)) return platform::fail("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPackageBytes) return platform::fail("the file is too large");
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  while (true) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::fail(std::strerror(errno));
    }
    if (n == 0) break;
    // The limit is tested again because the file can grow after fstat; testing before the insert
    // keeps the vector within kMaxPackageBytes.
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxPackageBytes) return platform::fail("the file is too large");
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

// Truncating before the write means the file ends up holding exactly these bytes, whatever length
// it had when opened. The close result is passed on, so an error that only shows up at close still
// counts as a failed write.
platform::Status write_file(platform::fat::Directory& dir, std::string_view name, std::span<const std::uint8_t> bytes) {
  auto file = TRY(dir.create_file(name));
  if (auto r = file.truncate(0); !r) return r;
  if (auto r = file.write_all(bytes); !r) return r;
  return file.close();
}

std::string room_message(std::uint64_t free_clusters, std::uint64_t needed, std::uint64_t cluster_size) {
  const double free_mb = static_cast<double>(free_clusters) * static_cast<double>(cluster_size) / 1'000'000.0;
  const double needed_mb = static_cast<double>(needed) * static_cast<double>(cluster_size) / 1'000'000.0;
  return fmt::format("the card's boot partition has no room for velmorad ({:.1f} MB free, {:.1f} MB needed)",
                     free_mb, needed_mb);
}

std::string not_written(const std::string& cause) {
  return fmt::format("couldn't write velmorad to the boot partition ({})", cause);
}

// A byte range counted from the start of the card, not of the partition, so it can be compared
// with block positions in the cache.
struct CardRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Compares the raw 11-byte name field of a FAT directory entry, which is padded with spaces and
// has no terminator. Both arguments must hold at least 11 bytes.
bool entry_name_is(std::span<const std::uint8_t> entry, std::string_view name11) {
  return std::memcmp(entry.data(), name11.data(), 11) == 0;
}

}  // namespace

// Looks for four neighbouring entries in the order long name, ".", long name, "..", and rewrites
// them so that "." and ".." come first, as FAT expects of a subdirectory. It stops after the first
// match; a block under 128 bytes or without the pattern stays unchanged.
void normalise_dot_entries(std::span<std::uint8_t> block) {
  for (std::size_t at = 0; at + 128 <= block.size(); at += 32) {
    auto e0 = block.subspan(at, 32), e1 = block.subspan(at + 32, 32), e2 = block.subspan(at + 64, 32),
         e3 = block.subspan(at + 96, 32);
    if (e0[11] != 0x0F || !entry_name_is(e1, ".          ") || e2[11] != 0x0F || !entry_name_is(e3, "..         ")) {
      continue;
    }
    // The four spans are views into the same block, so both entries are copied out before any of
    // it is overwritten.
    std::vector<std::uint8_t> dot(e1.begin(), e1.end());
    std::vector<std::uint8_t> dotdot(e3.begin(), e3.end());
    // Bytes 20-21 and 26-27 are the high and low halves of the first cluster number. In "..", zero
    // means that the parent is the root directory, which is where this directory is made.
    dotdot[20] = dotdot[21] = dotdot[26] = dotdot[27] = 0;
    std::copy(dot.begin(), dot.end(), e0.begin());
    std::copy(dotdot.begin(), dotdot.end(), e1.begin());
    // 0xE5 marks an entry as deleted. A zero byte would instead end the directory and hide the
    // files listed after it.
    e2[0] = 0xE5;
    e3[0] = 0xE5;
    return;
  }
}

// The installer has already found or made the directory when it calls this, so create_directory
// meets an existing one here. A failed package write returns before the digest file is touched.
platform::Status copy_velmorad_into_boot_fs(std::span<const std::uint8_t> package,
                                            const provision::VelmoradUpdate& update, platform::fat::Directory& root) {
  auto dir = TRY(root.create_directory(kUpdateDirectory));
  if (auto r = write_file(dir, kPackageFile, package); !r) return r;
  // The digest needs a named string because the span passed below points into it.
  const std::string digest = update.sha256 + "\n";
  return write_file(dir, kDigestFile,
                    std::span(reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size()));
}

platform::Result<VelmoradOutcome> install_velmorad_on_boot_partition(device::CardDevice& target,
                                                                     std::span<std::uint8_t> head,
                                                                     const provision::VelmoradUpdate& update) {
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer; read_package then turns
  // the pipe down.
  platform::files::UniqueFd fd(::open(update.deb.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  // A failed open is passed along as a value, so that install_velmorad_package can report it as a
  // skipped outcome rather than an error.
  const platform::Result<int> opened = fd ? platform::Result<int>(fd.get()) : platform::fail(std::strerror(errno));
  return install_velmorad_package(target, head, update, opened);
}

// Trouble with the package, the partition or the file system gives a skipped outcome, and the
// cache is then dropped unflushed, so the card keeps its contents. Only the opening seek and the
// final flush return an error.
platform::Result<VelmoradOutcome> install_velmorad_package(device::CardDevice& target, std::span<std::uint8_t> head,
                                                           const provision::VelmoradUpdate& update,
                                                           const platform::Result<int>& package_fd) {
  cache::HeadOverlay card(target, head);
  auto end = TRY_STEP("open the card", card.seek(device::SeekFrom::end(0)));
  cache::BlockCache block_cache(card, end);

  auto package = package_fd ? read_package(*package_fd)
                            : platform::Result<std::vector<std::uint8_t>>(std::unexpected(package_fd.error()));
  if (!package) return VelmoradOutcome::skipped(fmt::format("couldn't read the velmorad download ({})", package.error()));
  // This is plain string equality against lower-case hex, so update.sha256 must be lower case too.
  if (velmorad_download_digest(*package) != update.sha256) {
    return VelmoradOutcome::skipped("the velmorad download doesn't match its checksum");
  }
  auto location = engine::find_fat_boot_partition(head);
  if (!location || !engine::check_partition_within(*location, end)) {
    return VelmoradOutcome::skipped("the image has no boot partition to carry velmorad");
  }

  // The first cluster of "velmora-update" when this call created it: where its dot entries are.
  std::optional<CardRange> new_directory;
  {
    // The slice and the file system work through block_cache, so this scope ends them before the
    // cache is moved into the flush.
    cache::PartitionSlice slice(cache::PartitionSlice::Inner(&block_cache), location->offset, location->length);
    auto fs = platform::fat::FileSystem::mount(slice);
    if (!fs) return VelmoradOutcome::skipped(fmt::format("couldn't open the card's boot partition ({})", fs.error()));
    auto stats = (*fs)->statistics();
    if (!stats) {
      return VelmoradOutcome::skipped(fmt::format("couldn't open the card's boot partition ({})", stats.error()));
    }
    const std::uint64_t cluster = stats->cluster_size;
    // Rounds the package up to whole clusters and adds one each for the directory and the digest
    // file. With 4096-byte clusters, 10,000,000 bytes need 2442 + 2 = 2444.
    const std::uint64_t needed = (package->size() + cluster - 1) / cluster + 2;
    if (stats->free_clusters < needed) {
      return VelmoradOutcome::skipped(room_message(stats->free_clusters, needed, cluster));
    }
    platform::fat::Directory root = (*fs)->root();
    // Only a directory made now can carry dot entries to normalise; an existing one is used as
    // it is, and the package's own bytes must reach the card exactly as they are.
    auto existing = root.find(kUpdateDirectory);
    if (!existing) {
      return VelmoradOutcome::skipped(not_written(existing.error()));
    }
    // The outer result tells whether the lookup worked, the inner one whether the name was there.
    if (!*existing) {
      auto made = root.create_directory(kUpdateDirectory);
      if (!made) {
        return VelmoradOutcome::skipped(not_written(made.error()));
      }
      // cluster_offset counts from the start of the partition, so the partition's own offset is
      // added to get a card position.
      new_directory = CardRange{location->offset + (*fs)->cluster_offset(made->first_cluster()), (*fs)->cluster_size()};
    }
    if (auto r = copy_velmorad_into_boot_fs(*package, update, root); !r) {
      return VelmoradOutcome::skipped(not_written(r.error()));
    }
    if (auto r = (*fs)->close(); !r) {
      return VelmoradOutcome::skipped(not_written(r.error()));
    }
  }

  // The entries are edited in the cached blocks after the file system is closed and before the
  // flush, so the card receives them already in order.
  if (new_directory) {
    block_cache.visit_blocks([&](std::uint64_t key, bool dirty, std::span<std::uint8_t> data) {
      if (!dirty) return;
      const std::uint64_t start = key * cache::kBlockSize;
      // Cuts the directory's range down to this block. If the block starts at 5242880 and the
      // directory at 5246976 with length 4096, the call gets subspan(4096, 4096); without overlap,
      // from is not below to and nothing happens.
      const std::uint64_t from = std::max(start, new_directory->offset);
      const std::uint64_t to = std::min(start + data.size(), new_directory->offset + new_directory->length);
      if (from < to) normalise_dot_entries(data.subspan(from - start, to - from));
    });
  }
  // A failure from here on is an error, not a skip, because part of the card may already have been
  // written.
  TRY_STEP("write velmorad to the card", cache::flush_block_cache(std::move(block_cache)));
  return VelmoradOutcome::added(update.version);
}

}  // namespace flasher_core::velmorad
