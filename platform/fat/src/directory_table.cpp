// Reading, searching and extending directories. Long-name entries count only when their
// sequence is complete and their checksum matches the short entry that follows them.
#include "directory_table.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "access.hpp"
#include "platform_core/little_endian.hpp"
#include "platform_core/try.hpp"
#include "timestamps.hpp"
#include "volume_io.hpp"

namespace platform::fat {
namespace {

// Loads a directory's raw bytes into one buffer, with regions recording where each part lies in
// the stream, so that a slot index serves both as a position in memory and, through offset_of(),
// as a place on the volume. Searches decode that buffer afresh on each call, while add() looks for
// free slots, calls grow() when they run out, and changes buffer and stream together. The two
// encoders at the end produce the bytes that add() expects: long-name entries first, then the
// short entry carrying the checksummed alias. FAT links made by grow() stay in the FatTable until
// it is flushed.
constexpr std::size_t lfn_offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// The high half counts only on FAT32; the narrower types ignore bytes 20 and 21. A high half of 1
// and a low half of 2 give cluster 65538.
std::uint32_t entry_cluster(std::span<const std::uint8_t> e, FatType type) {
  const std::uint32_t high = type == FatType::fat32 ? le16(e, 20) : 0;
  return (high << 16) | le16(e, 26);
}

}  // namespace

Result<DirectoryTable> DirectoryTable::load(FileSystem& fs, std::uint32_t first_cluster) {
  const Geometry& g = Access::geometry(fs);
  DirectoryTable table(fs, first_cluster);
  // Cluster 0 stands for the fixed root area of FAT12 and FAT16, which has no chain; clusters_
  // then stays empty and grow() refuses to extend it.
  if (first_cluster == 0) {
    table.regions_.push_back({g.root_offset, g.root_bytes});
  } else {
    auto chain = TRY(Access::fat(fs).chain(first_cluster, max_directory_clusters(g), directory_too_long));
    table.clusters_ = std::move(chain);
    // Consecutive clusters become one region, read with one call.
    for (std::uint32_t c : table.clusters_) {
      const std::uint64_t at = g.cluster_offset(c);
      // With 4096-byte clusters, the chain 5, 6, 9 becomes one region of 8192 bytes and one of
      // 4096.
      if (!table.regions_.empty() && table.regions_.back().offset + table.regions_.back().bytes == at) {
        table.regions_.back().bytes += g.cluster_size;
      } else {
        table.regions_.push_back({at, g.cluster_size});
      }
    }
  }
  // Regions are appended in chain order, so slot i is always at byte i * 32 of bytes_, however
  // scattered the clusters are.
  for (const auto& region : table.regions_) {
    const std::size_t before = table.bytes_.size();
    table.bytes_.resize(before + region.bytes);
    TRY_STEP("read a directory",
             read_at(Access::stream(fs), region.offset, std::span(table.bytes_).subspan(before, region.bytes)));
  }
  return table;
}

// Walks the regions, using up the byte distance. With regions of 8192 and 4096 bytes, slot 300 is
// at byte 9600, hence 1408 bytes into the second. An index past the last region gives 0.
std::uint64_t DirectoryTable::offset_of(std::size_t index) const {
  std::uint64_t skip = std::uint64_t{index} * entry_size;
  for (const auto& region : regions_) {
    if (skip < region.bytes) return region.offset + skip;
    skip -= region.bytes;
  }
  return 0;
}

// Runs a small state machine over the entries: a positive `expected` is the ordinal still awaited,
// 0 means no usable long name, and -1 means a complete one waiting for its short entry.
std::vector<Slot> DirectoryTable::slots() const {
  const FatType type = Access::geometry(*fs_).type;
  std::vector<Slot> out;
  std::u16string lfn;
  int expected = 0;  // next ordinal we wait for; 0 when no sequence is open
  std::uint8_t checksum = 0;
  std::size_t lfn_start = 0;
  for (std::size_t i = 0; i < entry_count(); ++i) {
    std::span<const std::uint8_t> e(bytes_.data() + i * entry_size, entry_size);
    // A zero first byte ends the directory, so whatever lies behind it is never decoded.
    if (e[0] == 0x00) break;
    if (e[0] == 0xE5) { expected = 0; continue; }
    if ((e[11] & 0x3F) == attr_long_name) {
      const int ordinal = e[0] & 0x1F;
      // Bit 0x40 marks the entry stored first, which holds the end of the name. A first byte of
      // 0x42 opens a sequence of two, reserves 26 units and must be followed by ordinal 1.
      if (e[0] & 0x40) {
        if (ordinal == 0) { expected = 0; continue; }
        lfn.assign(static_cast<std::size_t>(ordinal) * 13, u'\0');
        expected = ordinal;
        checksum = e[13];
        lfn_start = i;
      } else if (ordinal != expected || e[13] != checksum) {
        expected = 0;
        continue;
      }
      // An entry with ordinal 0 can match an idle `expected` of 0 and get past the test above;
      // without this check, ordinal - 1 would index before the buffer.
      if (expected == 0) continue;
      for (std::size_t k = 0; k < 13; ++k) {
        lfn[static_cast<std::size_t>(ordinal - 1) * 13 + k] = static_cast<char16_t>(le16(e, lfn_offsets[k]));
      }
      --expected;
      if (expected == 0) expected = -1;  // complete; the short entry must come next
      continue;
    }
    // The state is taken and cleared before the volume-label test, so a label also uses up a
    // pending long name and cannot pass it on to the next file.
    const bool has_lfn = expected == -1;
    expected = 0;
    if (e[11] & attr_volume_id) continue;
    Slot slot;
    std::copy_n(e.begin(), 11, slot.short_name.begin());
    slot.attributes = e[11];
    slot.index = i;
    slot.first_index = i;
    slot.info.short_name = short_name_text(slot.short_name);
    slot.info.is_directory = (e[11] & attr_directory) != 0;
    slot.info.first_cluster = entry_cluster(e, type);
    slot.info.size = le32(e, 28);
    if (has_lfn && short_name_checksum(slot.short_name) == checksum) {
      // A name that fills its last entry has no terminator; find() then returns npos and substr()
      // keeps all the units.
      const auto end = lfn.find(u'\0');
      slot.info.name = utf8_from_units(std::u16string_view(lfn).substr(0, end));
      slot.first_index = lfn_start;
    } else {
      slot.info.name = short_name_text(slot.short_name, e[12]);
    }
    out.push_back(std::move(slot));
  }
  return out;
}

// Matches either the long or the short name, and returns a copy of the slot. The dot entries are
// passed over, so they cannot be looked up by name.
std::optional<Slot> DirectoryTable::find(std::string_view name) const {
  for (auto& slot : slots()) {
    if (slot.info.name == "." || slot.info.name == "..") continue;
    if (names_equal(slot.info.name, name) || names_equal(slot.info.short_name, name)) return slot;
  }
  return std::nullopt;
}

// Collects the raw 11-byte names in use, volume labels included, then tries tails from 1 upwards
// until one is unused. A basis that needs no tail is taken as it is if it is free.
ShortName DirectoryTable::unique_alias(std::string_view long_name) const {
  const ShortNameBasis basis = short_name_basis(long_name);
  std::set<ShortName> taken;
  for (std::size_t i = 0; i < entry_count(); ++i) {
    const std::uint8_t* e = bytes_.data() + i * entry_size;
    if (e[0] == 0x00) break;
    if (e[0] == 0xE5 || (e[11] & 0x3F) == attr_long_name) continue;
    ShortName n;
    std::copy_n(e, 11, n.begin());
    taken.insert(n);
  }
  if (!basis.needs_tail && !taken.contains(basis.name)) return basis.name;
  for (std::uint32_t n = 1;; ++n) {
    const ShortName candidate = with_numeric_tail(basis.name, n);
    if (!taken.contains(candidate)) return candidate;
  }
}

Status DirectoryTable::grow() {
  if (first_cluster_ == 0) return fail("the root directory is full");
  const Geometry& g = Access::geometry(*fs_);
  // The limit is 65536 * 32 = 2097152 bytes, checked before a cluster is allocated so that a
  // refusal leaves the FAT unchanged.
  if (bytes_.size() + g.cluster_size > max_directory_entries * entry_size) {
    return fail("the directory is full");
  }
  FatTable& fat = Access::fat(*fs_);
  auto added = TRY(fat.allocate(1));
  const std::uint32_t cluster = added.front();
  std::vector<std::uint8_t> zeros(g.cluster_size, 0);
  // The cluster is zeroed before it is linked, so the directory never runs into old data that
  // would read as entries.
  TRY_STEP("write a directory", write_at(Access::stream(*fs_), g.cluster_offset(cluster), zeros));
  // allocate() has already marked the new cluster as the chain's end; only the former last cluster
  // needs changing.
  if (auto r = fat.set(clusters_.back(), cluster); !r) return r;
  clusters_.push_back(cluster);
  regions_.push_back({g.cluster_offset(cluster), g.cluster_size});
  bytes_.resize(bytes_.size() + g.cluster_size, 0);
  return {};
}

// Finds the first run of free slots long enough for all entries, since a long name must sit
// directly before its short entry. The input length must be a multiple of 32.
Result<std::uint64_t> DirectoryTable::add(std::span<const std::uint8_t> entries) {
  const std::size_t needed = entries.size() / entry_size;
  std::size_t run_start = 0;
  std::size_t run = 0;
  std::size_t end_marker = entry_count();
  for (std::size_t i = 0; i < entry_count() && run < needed; ++i) {
    const std::uint8_t first = bytes_[i * entry_size];
    if (first == 0x00) {
      end_marker = i;
      if (run == 0) run_start = i;
      // Everything from the end marker on is free and joins any deleted slots just before it. With
      // slot 10 deleted, the marker at 11 and three slots needed, the run starts at 10.
      run = std::min(needed, run + (entry_count() - i));
      break;
    }
    if (first == 0xE5) {
      if (run == 0) run_start = i;
      ++run;
    } else {
      run = 0;
    }
  }
  while (run < needed) {
    // A free run at the table's end is kept and continues into the new cluster; only without one
    // does the run start at the first added slot.
    if (run == 0) run_start = entry_count();
    const std::size_t before = entry_count();
    TRY(grow());
    run += entry_count() - before;
    run = std::min(run, needed);
  }
  Stream& stream = Access::stream(*fs_);
  std::copy(entries.begin(), entries.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(run_start * entry_size));
  // Write slot runs that are contiguous in the stream with one call each.
  std::size_t i = run_start;
  while (i < run_start + needed) {
    std::size_t j = i + 1;
    while (j < run_start + needed && offset_of(j) == offset_of(j - 1) + entry_size) ++j;
    TRY_STEP("write a directory",
             write_at(stream, offset_of(i),
                      std::span<const std::uint8_t>(bytes_).subspan(i * entry_size, (j - i) * entry_size)));
    i = j;
  }
  // Entries past the old end marker may hold stale bytes; keep the directory ending right
  // after the new ones.
  const std::size_t after = run_start + needed;
  // In the example above, the entries fill slots 10 to 12 and overwrite the marker at 11, so slot
  // 13 has to become the new marker unless its first byte is already zero.
  if (after > end_marker && after < entry_count() && bytes_[after * entry_size] != 0x00) {
    std::fill_n(bytes_.begin() + static_cast<std::ptrdiff_t>(after * entry_size), entry_size, 0);
    const std::array<std::uint8_t, entry_size> zero{};
    TRY_STEP("write a directory", write_at(stream, offset_of(after), zero));
  }
  return offset_of(run_start + needed - 1);
}

std::array<std::uint8_t, entry_size> short_entry(const ShortName& name, std::uint8_t attributes,
                                                 std::uint32_t first_cluster, std::uint32_t size,
                                                 std::chrono::system_clock::time_point now) {
  std::array<std::uint8_t, entry_size> e{};
  std::copy(name.begin(), name.end(), e.begin());
  e[11] = attributes;
  const FatTimestamp t = fat_timestamp(now);
  e[13] = t.tenths;
  put_le16(e, 14, t.time);
  put_le16(e, 16, t.date);
  put_le16(e, 18, t.date);
  // Written for every FAT type; it is zero whenever the cluster number fits in 16 bits.
  put_le16(e, 20, first_cluster >> 16);
  put_le16(e, 22, t.time);
  put_le16(e, 24, t.date);
  put_le16(e, 26, first_cluster & 0xFFFF);
  put_le32(e, 28, size);
  return e;
}

// Fourteen units need (14 + 12) / 13 = 2 entries. Entry 2 comes first with 0x42 and holds the last
// unit, a zero terminator and eleven 0xFFFF fillers. Thirteen units fill one entry with no
// terminator, and an empty name yields no entries.
std::vector<std::uint8_t> long_name_entries(std::u16string_view units, const ShortName& alias) {
  const std::size_t count = (units.size() + 12) / 13;
  const std::uint8_t checksum = short_name_checksum(alias);
  std::vector<std::uint8_t> out(count * entry_size, 0);
  for (std::size_t n = count; n >= 1; --n) {
    std::span<std::uint8_t> e(out.data() + (count - n) * entry_size, entry_size);
    e[0] = static_cast<std::uint8_t>(n | (n == count ? 0x40 : 0));
    e[11] = attr_long_name;
    e[13] = checksum;
    for (std::size_t k = 0; k < 13; ++k) {
      const std::size_t at = (n - 1) * 13 + k;
      const std::uint16_t unit = at < units.size() ? units[at] : at == units.size() ? 0x0000 : 0xFFFF;
      put_le16(e, lfn_offsets[k], unit);
    }
  }
  return out;
}

}  // namespace platform::fat
