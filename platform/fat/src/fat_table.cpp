// FAT entry encoding for the three widths, bounded chain walks and cluster allocation.
#include "fat_table.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform_core/try.hpp"
#include "volume_io.hpp"

namespace platform::fat {

// Serves FAT entries from windows that are read on first use, and keeps changes in memory until
// flush() writes them out. Both get() and set() turn a cluster number into a byte offset within
// one FAT copy and reach the bytes through byte_at(); set() also records the touched sectors. The
// chain walk, allocation, freeing and counting are all built on these two. The stream and geometry
// are held by reference and must outlive the table.
FatTable::FatTable(Stream& stream, const Geometry& geometry) : stream_(stream), geometry_(geometry) {}

// The offset counts from the start of one FAT copy and must lie inside it. The returned pointer
// stays valid while further windows load, because inserting into a std::map does not move its
// existing elements; FAT12 updates depend on this.
Result<std::uint8_t*> FatTable::byte_at(std::uint64_t offset) {
  const std::uint64_t key = offset / window_bytes;
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    const std::uint64_t start = key * window_bytes;
    // The last window is cut short where the FAT copy ends, so a read does not run into what
    // follows it.
    const std::uint64_t length = std::min<std::uint64_t>(window_bytes, geometry_.fat_bytes - start);
    std::vector<std::uint8_t> window(length);
    // With mirroring the first copy is read; without it only the active copy is current.
    const std::uint64_t copy = geometry_.mirrored ? 0 : geometry_.active_fat;
    TRY_STEP("read the FAT", read_at(stream_, geometry_.fat_offset + copy * geometry_.fat_bytes + start, window));
    it = windows_.emplace(key, std::move(window)).first;
  }
  return it->second.data() + (offset % window_bytes);
}

void FatTable::mark_dirty(std::uint64_t offset) {
  dirty_sectors_.insert(offset / geometry_.bytes_per_sector);
}

std::uint32_t FatTable::end_of_chain() const {
  switch (geometry_.type) {
    case FatType::fat12: return 0xFFF;
    case FatType::fat16: return 0xFFFF;
    case FatType::fat32: return 0x0FFFFFFF;
  }
  return 0x0FFFFFFF;
}

// A range of values ends a chain, not just the one that end_of_chain() writes: on FAT16, for
// instance, 0xFFF8 up to 0xFFFF.
bool FatTable::is_end(std::uint32_t value) const {
  switch (geometry_.type) {
    case FatType::fat12: return value >= 0xFF8;
    case FatType::fat16: return value >= 0xFFF8;
    case FatType::fat32: return value >= 0x0FFFFFF8;
  }
  return true;
}

Result<std::uint32_t> FatTable::get(std::uint32_t cluster) {
  switch (geometry_.type) {
    case FatType::fat12: {
      // Two entries share three bytes. Clusters 4 and 5 start at bytes 6 and 7, and byte 7 holds
      // the top four bits of entry 4 and the low four bits of entry 5.
      const std::uint64_t at = std::uint64_t{cluster} * 3 / 2;
      auto lo = TRY(byte_at(at));
      const std::uint32_t low = *lo;
      // The second byte is fetched separately because an entry can straddle two windows: cluster
      // 87381 uses bytes 131071 and 131072.
      auto hi = TRY(byte_at(at + 1));
      const std::uint32_t pair = low | (std::uint32_t{*hi} << 8);
      return (cluster & 1) ? pair >> 4 : pair & 0xFFF;
    }
    case FatType::fat16: {
      const std::uint64_t at = std::uint64_t{cluster} * 2;
      const std::uint8_t* p = TRY(byte_at(at));  // windows are even-sized, so both bytes share one
      return static_cast<std::uint32_t>(p[0] | (p[1] << 8));
    }
    case FatType::fat32: {
      const std::uint64_t at = std::uint64_t{cluster} * 4;
      auto p = TRY(byte_at(at));
      const std::uint8_t* b = p;
      return (std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
              (std::uint32_t{b[3]} << 24)) & 0x0FFFFFFF;
    }
  }
  return fail("unknown FAT type");
}

Status FatTable::set(std::uint32_t cluster, std::uint32_t value) {
  // Once the free clusters have been counted, the count follows each change between zero and
  // non-zero. The old value has to be read before the bytes below are overwritten.
  if (free_count_) {
    auto old = TRY(get(cluster));
    if (old == 0 && value != 0) --*free_count_;
    if (old != 0 && value == 0) ++*free_count_;
  }
  switch (geometry_.type) {
    case FatType::fat12: {
      const std::uint64_t at = std::uint64_t{cluster} * 3 / 2;
      auto lo = TRY(byte_at(at));
      auto hi = TRY(byte_at(at + 1));
      value &= 0xFFF;
      // The half of the shared byte that belongs to the neighbouring cluster is put back
      // unchanged.
      if (cluster & 1) {
        *lo = static_cast<std::uint8_t>((*lo & 0x0F) | ((value << 4) & 0xF0));
        *hi = static_cast<std::uint8_t>(value >> 4);
      } else {
        *lo = static_cast<std::uint8_t>(value);
        *hi = static_cast<std::uint8_t>((*hi & 0xF0) | (value >> 8));
      }
      mark_dirty(at);
      // The two bytes can lie in different sectors: with 512-byte sectors, cluster 341 uses bytes
      // 511 and 512. Marking the same sector twice does no harm in a set.
      mark_dirty(at + 1);
      return {};
    }
    case FatType::fat16: {
      const std::uint64_t at = std::uint64_t{cluster} * 2;
      auto p = TRY(byte_at(at));
      p[0] = static_cast<std::uint8_t>(value);
      p[1] = static_cast<std::uint8_t>(value >> 8);
      mark_dirty(at);
      return {};
    }
    case FatType::fat32: {
      const std::uint64_t at = std::uint64_t{cluster} * 4;
      auto p = TRY(byte_at(at));
      std::uint8_t* b = p;
      // The top four bits are reserved and keep what they held.
      b[0] = static_cast<std::uint8_t>(value);
      b[1] = static_cast<std::uint8_t>(value >> 8);
      b[2] = static_cast<std::uint8_t>(value >> 16);
      b[3] = static_cast<std::uint8_t>((b[3] & 0xF0) | ((value >> 24) & 0x0F));
      mark_dirty(at);
      return {};
    }
  }
  return fail("unknown FAT type");
}

Result<std::vector<std::uint32_t>> FatTable::chain(std::uint32_t first, std::size_t limit,
                                                   std::string_view too_long) {
  // Short chains are searched for repeats directly; longer ones get a bit per cluster, which
  // is never more than the volume's cluster count in bits.
  constexpr std::size_t short_chain = 64;
  std::vector<std::uint32_t> clusters;
  std::vector<bool> seen;
  std::uint32_t cluster = first;
  while (true) {
    // This range check must come first, since the cluster number is used below to index `seen` and
    // to find its FAT entry.
    if (cluster < 2 || cluster > geometry_.max_cluster()) {
      return fail(fmt::format("a cluster chain points at invalid cluster {}", cluster));
    }
    // Reached with exactly 64 clusters just once, because each round adds one. The bitmap is
    // filled with those already collected and then takes over from the linear search.
    if (clusters.size() == short_chain) {
      seen.assign(std::size_t{geometry_.max_cluster()} + 1, false);
      for (std::uint32_t c : clusters) seen[c] = true;
    }
    const bool repeated = clusters.size() < short_chain
                              ? std::find(clusters.begin(), clusters.end(), cluster) != clusters.end()
                              : seen[cluster];
    if (repeated) {
      return fail(fmt::format("the cluster chain starting at {} loops back to cluster {}", first, cluster));
    }
    // Tested before appending, so a chain of exactly `limit` clusters is accepted and the next one
    // fails. A loop is reported as a loop even when the limit has been reached.
    if (clusters.size() >= limit) return fail(std::string(too_long));
    clusters.push_back(cluster);
    if (!seen.empty()) seen[cluster] = true;
    auto next = TRY(get(cluster));
    if (is_end(next)) break;
    if (next == 0) return fail(fmt::format("the cluster chain starting at {} runs into a free cluster", first));
    cluster = next;
  }
  return clusters;
}

// Works in two passes: it first collects free clusters and only then links them, so running out of
// space changes nothing.
Result<std::vector<std::uint32_t>> FatTable::allocate(std::size_t count) {
  std::vector<std::uint32_t> found;
  if (count == 0) return found;
  const std::uint32_t max = geometry_.max_cluster();
  std::uint32_t start = next_free_ >= 2 && next_free_ <= max ? next_free_ : 2;
  std::uint32_t cluster = start;
  // The scan starts at the hint, wraps from the highest cluster to 2 and looks at each cluster at
  // most once.
  for (std::uint32_t scanned = 0; scanned < geometry_.cluster_count && found.size() < count; ++scanned) {
    auto v = TRY(get(cluster));
    if (v == 0) found.push_back(cluster);
    cluster = cluster == max ? 2 : cluster + 1;
  }
  if (found.size() < count) return fail("no space left on the file system");
  for (std::size_t i = 0; i < found.size(); ++i) {
    // If 5, 6 and 9 were found, 5 points to 6, 6 to 9, and 9 gets the end mark.
    const std::uint32_t link = i + 1 < found.size() ? found[i + 1] : end_of_chain();
    TRY(set(found[i], link));
  }
  next_free_ = found.back() == max ? 2 : found.back() + 1;
  return found;
}

Status FatTable::free_chain(const std::vector<std::uint32_t>& clusters) {
  for (std::uint32_t c : clusters) {
    if (auto r = set(c, 0); !r) return r;
  }
  // The hint only moves down here, so the next allocation starts no later than the lowest cluster
  // just freed.
  if (!clusters.empty()) next_free_ = std::min(next_free_, *std::min_element(clusters.begin(), clusters.end()));
  return {};
}

// The first call scans every entry; later calls return the cached number, which set() keeps
// current.
Result<std::uint32_t> FatTable::free_count() {
  if (free_count_) return *free_count_;
  std::uint32_t count = 0;
  for (std::uint32_t c = 2; c <= geometry_.max_cluster(); ++c) {
    auto v = TRY(get(c));
    if (v == 0) ++count;
  }
  free_count_ = count;
  return count;
}

// Values outside the cluster range are ignored and the earlier hint stays, so a bad number read
// from the volume does no harm.
void FatTable::set_next_free_hint(std::uint32_t hint) {
  if (hint >= 2 && hint <= geometry_.max_cluster()) next_free_ = hint;
}

// Relies on the set's ascending order to join neighbours: dirty sectors 3, 4, 5 and 9 give two
// writes per FAT copy, one of three sectors and one of a single sector.
Status FatTable::flush() {
  const std::uint32_t bps = geometry_.bytes_per_sector;
  std::vector<std::uint8_t> run;
  auto it = dirty_sectors_.begin();
  while (it != dirty_sectors_.end()) {
    const std::uint64_t first = *it;
    std::uint64_t last = first;
    auto next = std::next(it);
    while (next != dirty_sectors_.end() && *next == last + 1) last = *next++;
    run.resize((last - first + 1) * bps);
    // Dirty sectors lie in loaded windows; copy window by window.
    for (std::uint64_t byte = 0; byte < run.size();) {
      const std::uint64_t offset = first * bps + byte;
      auto p = TRY(byte_at(offset));
      // A run may cross a window boundary, so each step copies no further than the end of the
      // current window.
      const std::uint64_t in_window = std::min<std::uint64_t>(
          run.size() - byte, windows_[offset / window_bytes].size() - offset % window_bytes);
      std::copy_n(p, in_window, run.begin() + static_cast<std::ptrdiff_t>(byte));
      byte += in_window;
    }
    for (std::uint32_t copy = 0; copy < geometry_.num_fats; ++copy) {
      if (!geometry_.mirrored && copy != geometry_.active_fat) continue;
      const std::uint64_t at = geometry_.fat_offset + copy * geometry_.fat_bytes + first * bps;
      TRY_STEP("write the FAT", write_at(stream_, at, run));
    }
    it = next;
  }
  // Cleared only after every write succeeded; after a failure all sectors stay marked and the next
  // flush writes them again.
  dirty_sectors_.clear();
  return {};
}

}  // namespace platform::fat
