// File data goes straight to the stream in runs of consecutive clusters.
#include "platform_fat/file.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "access.hpp"
#include "platform_core/little_endian.hpp"
#include "platform_core/try.hpp"
#include "timestamps.hpp"
#include "volume_io.hpp"
#include "whole_buffer.hpp"

namespace platform::fat {
namespace {

// Reads and writes a file at a current position, using a cluster list held in memory to turn file
// offsets into stream offsets. Both directions go through transfer(), and write() first has
// grow_chain() supply the clusters it needs. Data reaches the stream at once, but the size, first
// cluster and time go into the directory entry only in close(), which also flushes the FAT.
// Growing by truncate() is done with write(), and write() in turn uses truncate() to fill a gap
// left by seek().
constexpr std::uint64_t max_file_size = 0xFFFFFFFFull;

}  // namespace

File::File(FileSystem* fs, std::uint64_t entry_offset, std::uint32_t first_cluster, std::uint32_t size,
           std::vector<std::uint32_t> clusters)
    : fs_(fs), entry_offset_(entry_offset), first_cluster_(first_cluster), size_(size),
      clusters_(std::move(clusters)), open_(true) {}

// Assignment tests open_ before it takes anything over, so that member must already be false here.
File::File(File&& other) noexcept { *this = std::move(other); }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The file held so far is closed first, or its pending size and time would be lost; the status
    // is dropped because an assignment cannot return it.
    if (open_) (void)close();
    fs_ = other.fs_;
    entry_offset_ = other.entry_offset_;
    first_cluster_ = other.first_cluster_;
    size_ = other.size_;
    position_ = other.position_;
    clusters_ = std::move(other.clusters_);
    modified_ = other.modified_;
    open_ = other.open_;
    // Marking the source closed leaves a single owner, so its destructor does not write the
    // directory entry a second time.
    other.open_ = false;
  }
  return *this;
}

File::~File() {
  if (open_) (void)close();
}

// Makes sure the chain has at least `clusters_needed` clusters and never shortens it.
Status File::grow_chain(std::size_t clusters_needed) {
  if (clusters_.size() >= clusters_needed) return {};
  FatTable& fat = Access::fat(*fs_);
  auto added = TRY(fat.allocate(clusters_needed - clusters_.size()));
  if (clusters_.empty()) {
    // An empty file has no cluster to link from; its chain starts in the directory entry, which
    // close() updates.
    first_cluster_ = added.front();
  } else if (auto r = fat.set(clusters_.back(), added.front()); !r) {
    return r;
  }
  clusters_.insert(clusters_.end(), added.begin(), added.end());
  modified_ = true;
  return {};
}

// Moves bytes between the caller and the clusters covering [at, at + length).
Status File::transfer(std::uint64_t at, std::span<std::uint8_t> read_into,
                      std::span<const std::uint8_t> write_from) {
  const Geometry& g = Access::geometry(*fs_);
  Stream& stream = Access::stream(*fs_);
  // Exactly one span is expected to be non-empty, and it decides the direction; read() and write()
  // return early for empty buffers.
  const std::uint64_t length = read_into.empty() ? write_from.size() : read_into.size();
  std::uint64_t done = 0;
  while (done < length) {
    const std::uint64_t pos = at + done;
    std::size_t index = static_cast<std::size_t>(pos / g.cluster_size);
    const std::uint64_t in_cluster = pos % g.cluster_size;
    // Extend over following clusters that sit right behind each other on the volume.
    std::uint64_t span_bytes = g.cluster_size - in_cluster;
    // With 4096-byte clusters, 10000 bytes at offset 5000 start 904 bytes into cluster index 1,
    // leaving 3192 there. If the next two clusters follow directly on the volume, the span grows
    // to 7288 and then 11384, and one call moves all 10000.
    while (done + span_bytes < length && index + 1 < clusters_.size() &&
           clusters_[index + 1] == clusters_[index] + 1) {
      ++index;
      span_bytes += g.cluster_size;
    }
    const std::uint64_t n = std::min(span_bytes, length - done);
    // Looked up again from `pos`, because `index` has moved on to the last cluster of the run.
    const std::uint64_t offset =
        g.cluster_offset(clusters_[static_cast<std::size_t>(pos / g.cluster_size)]) + in_cluster;
    const Status r = read_into.empty()
                         ? write_at(stream, offset, write_from.subspan(done, n))
                         : read_at(stream, offset, read_into.subspan(done, n));
    if (!r) return r;
    done += n;
  }
  return {};
}

Result<std::size_t> File::read(std::span<std::uint8_t> buffer) {
  if (!open_) return fail("the file is closed");
  TRY(Access::usable(*fs_));
  // At or past the end a read yields 0 bytes and no error; seek() may have put the position there.
  if (position_ >= size_ || buffer.empty()) return 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - position_));
  TRY(transfer(position_, buffer.first(n), {}));
  position_ += n;
  return n;
}

Result<std::size_t> File::write(std::span<const std::uint8_t> data) {
  if (!open_) return fail("the file is closed");
  TRY(Access::usable(*fs_));
  if (data.empty()) return 0;
  if (position_ + data.size() > max_file_size) return fail("the file would exceed 4 GiB");
  if (position_ > size_) {
    // Fill the gap so that no stale cluster bytes become part of the file.
    const std::uint64_t target = position_;
    // The position is moved to the end first, so that the writes made inside truncate() find no
    // gap and do not come back here.
    position_ = size_;
    TRY(truncate(target));
    position_ = target;
  }
  const std::uint64_t cluster_size = Access::geometry(*fs_).cluster_size;
  const std::uint64_t end = position_ + data.size();
  // Rounds up to whole clusters: with 4096-byte clusters an end at 4096 needs one and an end at
  // 4097 needs two. They must exist before transfer() indexes the list.
  TRY(grow_chain(static_cast<std::size_t>((end + cluster_size - 1) / cluster_size)));
  TRY(transfer(position_, {}, data));
  position_ = end;
  size_ = std::max(size_, end);
  modified_ = true;
  return data.size();
}

Status File::write_all(std::span<const std::uint8_t> data) {
  return write_whole(data, [this](std::span<const std::uint8_t> rest) { return write(rest); });
}

// Positions beyond the current size are allowed and change nothing on the volume until something
// is written there.
Result<std::uint64_t> File::seek(std::uint64_t position) {
  if (!open_) return fail("the file is closed");
  if (position > max_file_size) return fail("invalid seek");
  position_ = position;
  return position_;
}

Status File::truncate(std::uint64_t length) {
  if (!open_) return fail("the file is closed");
  if (auto r = Access::usable(*fs_); !r) return r;
  if (length > max_file_size) return fail("the file would exceed 4 GiB");
  if (length > size_) {
    // write() advances the position, so the caller's is kept aside and restored once the zeros are
    // written.
    const std::uint64_t keep = position_;
    position_ = size_;
    std::array<std::uint8_t, 4096> zeros{};
    while (position_ < length) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), length - position_));
      TRY(write(std::span<const std::uint8_t>(zeros).first(n)));
    }
    position_ = keep;
    return {};
  }
  const std::uint64_t cluster_size = Access::geometry(*fs_).cluster_size;
  const std::size_t keep_clusters = static_cast<std::size_t>((length + cluster_size - 1) / cluster_size);
  if (keep_clusters < clusters_.size()) {
    FatTable& fat = Access::fat(*fs_);
    const std::vector<std::uint32_t> released(clusters_.begin() + static_cast<std::ptrdiff_t>(keep_clusters),
                                              clusters_.end());
    if (keep_clusters == 0) {
      // No cluster remains to carry an end mark; a first cluster of 0 records that the file has no
      // data.
      first_cluster_ = 0;
    } else if (auto r = fat.set(clusters_[keep_clusters - 1], fat.end_of_chain()); !r) {
      return r;
    }
    // The kept part is ended before the tail is freed, so the file's chain does not lead into free
    // clusters.
    if (auto r = fat.free_chain(released); !r) return r;
    clusters_.resize(keep_clusters);
  }
  // Even a truncation to the same length rewrites the entry's time, as a write would.
  size_ = length;
  modified_ = true;
  return {};
}

Status File::close() {
  if (!open_) return {};
  // Set before any step that can fail, so a failed close is not repeated by the destructor and
  // later calls report the file as closed.
  open_ = false;
  if (auto r = Access::usable(*fs_); !r) return r;
  if (!modified_) return {};
  Stream& stream = Access::stream(*fs_);
  std::array<std::uint8_t, 32> entry{};
  // The entry is read back so that the fields not set here, such as the name and creation time,
  // are preserved.
  TRY_STEP("read a directory entry", read_at(stream, entry_offset_, entry));
  const FatTimestamp t = fat_timestamp(Access::now(*fs_));
  entry[11] |= 0x20;  // archive: changed since the last backup
  put_le16(entry, 20, first_cluster_ >> 16);
  put_le16(entry, 22, t.time);
  put_le16(entry, 24, t.date);
  put_le16(entry, 26, first_cluster_ & 0xFFFF);
  put_le32(entry, 28, static_cast<std::uint32_t>(size_));
  TRY_STEP("write a directory entry", write_at(stream, entry_offset_, entry));
  return Access::fat(*fs_).flush();
}

}  // namespace platform::fat
