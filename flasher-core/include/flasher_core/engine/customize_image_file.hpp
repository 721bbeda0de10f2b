// Customising an image file's own boot partition before it is written to a board over USB.
#pragma once

#include <optional>

#include <flasher_core/device/card_device.hpp>
#include <flasher_core/engine/boot_partition_steps.hpp>
#include <flasher_core/provision/records.hpp>
#include <flasher_core/velmorad/outcome.hpp>
#include <platform_core/result.hpp>

namespace flasher_core::engine {

// The target is the image file opened for reading and writing. Result: the daemon package's
// outcome when the config carries one.
platform::Result<std::optional<velmorad::VelmoradOutcome>> customize_image_file(
    device::CardDevice& target, const provision::ProvisionConfig& config,
    const BootPartitionSteps& steps = default_boot_partition_steps());

}  // namespace flasher_core::engine
