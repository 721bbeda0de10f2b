// Boot partition lookup: the FAT types of the MBR and the GPT type GUIDs that carry FAT.
#include <flasher_core/engine/boot_partition.hpp>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include <platform_partition/gpt.hpp>
#include <platform_partition/mbr.hpp>

namespace flasher_core::engine {
namespace {

// Finds the byte range of the first partition whose type marks it as FAT, working from the image
// head alone and going by the table's type, not by the file system inside. The MBR is parsed
// first; a protective entry among its primary or logical ones hands the search to the GPT, with no
// way back to the MBR if that fails. Otherwise primary entries are tried before logical ones. The
// range is not checked against any size here; check_partition_within does that.
constexpr std::array<std::uint8_t, 6> kMbrFatTypes = {0x01, 0x04, 0x06, 0x0B, 0x0C, 0x0E};

// Each parse result is dereferenced untested, so an entry added here must be a well-formed GUID.
const std::array<platform::partition::Guid, 3>& gpt_fat_types() {
  static const std::array<platform::partition::Guid, 3> types = {
      *platform::partition::Guid::parse("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"),  // basic data
      *platform::partition::Guid::parse("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"),  // EFI system
      *platform::partition::Guid::parse("BC13C2FF-59E6-4262-A352-B275FD6F7172"),  // extended boot loader
  };
  return types;
}

bool is_fat(std::uint8_t type) {
  return std::find(kMbrFatTypes.begin(), kMbrFatTypes.end(), type) != kMbrFatTypes.end();
}

PartitionLocation location(const platform::partition::MbrEntry& entry) {
  // Widening before the multiplication keeps large cards right: sector 8388608 times 512 is
  // 4294967296, which would wrap to 0 in 32 bits.
  return {std::uint64_t{entry.first_lba} * 512, std::uint64_t{entry.sector_count} * 512};
}

}  // namespace

platform::Result<PartitionLocation> find_fat_boot_partition(std::span<const std::uint8_t> head) {
  auto mbr = platform::partition::read_mbr(head);
  if (!mbr) return platform::fail("parse MBR", mbr.error());

  const auto protective = [](const platform::partition::MbrEntry& e) {
    return e.type == platform::partition::mbr_type_gpt_protective;
  };
  // A hybrid table with a FAT entry beside the protective one is read as GPT.
  if (std::any_of(mbr->primary.begin(), mbr->primary.end(), protective) ||
      std::any_of(mbr->logical.begin(), mbr->logical.end(), protective)) {
    auto gpt = platform::partition::read_gpt(head);
    if (!gpt) return platform::fail("parse GPT", gpt.error());
    for (const auto& entry : gpt->entries) {
      const auto& types = gpt_fat_types();
      if (std::find(types.begin(), types.end(), entry.type) == types.end()) continue;
      // last_lba is inclusive, hence the + 1: sectors 2048 to 4095 give offset 1048576 and length
      // 1048576.
      return PartitionLocation{entry.first_lba * 512, (entry.last_lba - entry.first_lba + 1) * 512};
    }
    return platform::fail("no FAT boot partition found in image GPT");
  }

  for (const auto& entry : mbr->primary) {
    if (is_fat(entry.type)) return location(entry);
  }
  for (const auto& entry : mbr->logical) {
    if (is_fat(entry.type)) return location(entry);
  }
  return platform::fail("no FAT boot partition found in image MBR");
}

platform::Status check_partition_within(const PartitionLocation& location, std::uint64_t extent) {
  // Testing the offset first keeps the subtraction from wrapping, and offset plus length is never
  // summed, so it cannot overflow. With extent 1000, offset 600 and length 500, 500 > 400 fails;
  // length 400 still fits.
  if (location.offset > extent || location.length > extent - location.offset) {
    return platform::fail(fmt::format(
        "the boot partition ({} bytes at byte {}) ends beyond the image on the card ({} bytes)",
        location.length, location.offset, extent));
  }
  return {};
}

}  // namespace flasher_core::engine
