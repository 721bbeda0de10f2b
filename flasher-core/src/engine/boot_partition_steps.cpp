// The boot-partition steps the writer runs by default.
#include <flasher_core/engine/boot_partition_steps.hpp>

#include <flasher_core/engine/boot_partition.hpp>

namespace flasher_core::engine {

BootPartitionSteps default_boot_partition_steps() {
  BootPartitionSteps steps;
  steps.customize = customize_boot_partition;
  steps.install_velmorad = [](device::CardDevice&, std::span<std::uint8_t>,
                              const provision::VelmoradUpdate&)
      -> platform::Result<velmorad::VelmoradOutcome> {
    return velmorad::VelmoradOutcome::skipped("this build cannot install velmorad on the card");
  };
  return steps;
}

}  // namespace flasher_core::engine
