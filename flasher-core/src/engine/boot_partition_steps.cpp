// The boot-partition steps the writer runs by default.
#include <flasher_core/engine/boot_partition_steps.hpp>

#include <flasher_core/engine/boot_partition.hpp>
#include <flasher_core/velmorad/install.hpp>

namespace flasher_core::engine {

BootPartitionSteps default_boot_partition_steps() {
  BootPartitionSteps steps;
  steps.customize = customize_boot_partition;
  steps.install_velmorad = velmorad::install_velmorad_on_boot_partition;
  return steps;
}

}  // namespace flasher_core::engine
