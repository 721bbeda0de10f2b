// The two boot-partition steps the writer runs after the image is on the card and before the
// first megabyte goes onto it: customising the FAT boot partition, then installing the daemon
// package. They receive the image head: the first megabyte as the writer holds it in memory
// (its first b0 bytes, b0 < 1 MiB only for a shorter image). The card does not carry these
// bytes yet, so the partition table is read from the head; the head is writable, and what a
// step leaves in it is what the writer puts on the card last, so a boot partition that starts
// inside the first megabyte is changed there rather than on the card.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include <flasher_core/device/card_device.hpp>
#include <flasher_core/provision/records.hpp>
#include <flasher_core/velmorad/outcome.hpp>
#include <platform_core/result.hpp>

namespace flasher_core::engine {

struct BootPartitionSteps {
  std::function<platform::Status(device::CardDevice& card, std::span<std::uint8_t> head,
                                 const provision::ProvisionConfig& config)>
      customize;
  std::function<platform::Result<velmorad::VelmoradOutcome>(
      device::CardDevice& card, std::span<std::uint8_t> head,
      const provision::VelmoradUpdate& update)>
      install_velmorad;
};

// The steps the product uses: customize_boot_partition and install_velmorad_on_boot_partition
// once they are linked in; until then steps that leave the card as it is and succeed.
BootPartitionSteps default_boot_partition_steps();

}  // namespace flasher_core::engine
