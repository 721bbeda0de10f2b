// The card's FAT boot partition: found through the image head's partition table, and
// customised for the drone's first boot with the first-boot and side files.
#pragma once

#include <cstdint>
#include <span>

#include <flasher_core/device/card_device.hpp>
#include <flasher_core/provision/boot_file.hpp>
#include <flasher_core/provision/records.hpp>
#include <platform_core/result.hpp>
#include <platform_fat/directory.hpp>

namespace flasher_core::engine {

struct PartitionLocation {
  std::uint64_t offset = 0;  // bytes from the start of the card
  std::uint64_t length = 0;
  bool operator==(const PartitionLocation&) const = default;
};

// The first FAT partition of the MBR (primaries in order, then logical ones in chain order),
// or of the GPT when any entry is the protective type 0xEE.
platform::Result<PartitionLocation> find_fat_boot_partition(std::span<const std::uint8_t> head);

// Refuses a partition that does not end within the first `extent` bytes of the card (its size,
// or the image's length when that is shorter): a table may claim far more than the card holds,
// and its file system would then be read and written outside the image.
platform::Status check_partition_within(const PartitionLocation& location, std::uint64_t extent);

// Writes the first-boot files and the side files of `config` into the boot partition's root
// and syncs the card once. The partition table comes from `head` (the first megabyte the
// writer still holds); bytes of the partition that fall inside the head are changed there.
platform::Status customize_boot_partition(device::CardDevice& target, std::span<std::uint8_t> head,
                                          const provision::ProvisionConfig& config);

// Creates or replaces one file in the root directory.
platform::Status write_boot_file(platform::fat::Directory& root, const provision::BootFile& file);

}  // namespace flasher_core::engine
