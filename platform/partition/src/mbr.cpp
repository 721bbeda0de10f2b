// DOS partition table: primary entries, then the linked list of extended boot records.
#include "platform_partition/mbr.hpp"

#include <set>

#include <fmt/format.h>

#include "platform_core/little_endian.hpp"
#include "platform_core/try.hpp"
#include "platform_partition/disk_head.hpp"

namespace platform::partition {
namespace {

// Reads the four slots of sector 0, then follows the links that start at the first usable extended
// partition. Sector 0 and every extended boot record go through the same two helpers, one checking
// the signature and one decoding a 16-byte slot. Any broken link fails the whole read, so a caller
// never receives a partial list of logical partitions.
constexpr std::size_t entries_offset = 446;

MbrEntry entry_at(std::span<const std::uint8_t> sector, int slot) {
  // Slot 1 begins at byte 462, with its type at 466, its start at 470 and its length at 474.
  const std::size_t at = entries_offset + static_cast<std::size_t>(slot) * 16;
  return MbrEntry{sector[at], sector[at + 4], le32(sector, at + 8), le32(sector, at + 12)};
}

bool has_boot_signature(std::span<const std::uint8_t> sector) {
  return sector[510] == 0x55 && sector[511] == 0xAA;
}

}  // namespace

bool is_extended_type(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

Result<Mbr> read_mbr(std::span<const std::uint8_t> bytes) {
  const DiskHead head(bytes);
  auto first = head.sectors(0, 1);
  if (!first) return fail("the disk is shorter than one sector");
  if (!has_boot_signature(*first)) return fail("the first sector has no boot signature");

  Mbr mbr;
  for (int slot = 0; slot < 4; ++slot) mbr.primary[static_cast<std::size_t>(slot)] = entry_at(*first, slot);

  const MbrEntry* extended = nullptr;
  for (const auto& entry : mbr.primary) {
    // An extended entry that starts at sector 0 is passed over, since following it would read the
    // first sector again as a boot record.
    if (is_extended_type(entry.type) && entry.first_lba != 0) {
      extended = &entry;
      break;
    }
  }
  if (extended == nullptr) return mbr;

  // Each EBR holds one logical partition (relative to the EBR) and the link to the next EBR
  // (relative to the start of the extended partition).
  const std::uint64_t base = extended->first_lba;
  std::uint64_t ebr = base;
  std::set<std::uint64_t> visited;
  while (true) {
    // The insert fails when this sector was already read, which ends a cycle before it can repeat.
    if (!visited.insert(ebr).second) {
      return fail(fmt::format("the chain of logical partitions loops back to sector {}", ebr));
    }
    // Checked after the insert, so 128 records are accepted and the 129th is refused.
    if (visited.size() > max_logical_partitions) {
      return fail(fmt::format("the chain of logical partitions has more than {} links",
                              max_logical_partitions));
    }
    auto sector = TRY_STEP("extended boot record", head.sectors(ebr, 1));
    if (!has_boot_signature(sector)) {
      return fail(fmt::format("the extended boot record at sector {} has no boot signature", ebr));
    }
    MbrEntry logical = entry_at(sector, 0);
    if (logical.type != 0 && logical.sector_count != 0) {
      // With the record at sector 500 and a relative start of 10 the result is 510. The sum is 64
      // bits wide so that the range check sees the true value before it is narrowed.
      const std::uint64_t absolute = ebr + logical.first_lba;
      if (absolute > UINT32_MAX) {
        return fail(fmt::format("a logical partition starts beyond sector {}", UINT32_MAX));
      }
      logical.first_lba = static_cast<std::uint32_t>(absolute);
      mbr.logical.push_back(logical);
    }
    const MbrEntry link = entry_at(sector, 1);
    if (!is_extended_type(link.type) || link.first_lba == 0) break;
    // Counted from base, not from the current record: base 200 and a link of 300 lead to sector
    // 500, wherever the link was found.
    ebr = base + link.first_lba;
  }
  return mbr;
}

}  // namespace platform::partition
