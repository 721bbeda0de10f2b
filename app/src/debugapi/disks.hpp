// The /disks listing of the running application: the same rows list_block_devices answers.
#pragma once

#include <vector>

#include "flasher_ops/devices/block_devices.hpp"
#include "platform_core/result.hpp"

namespace velmora_flasher::debugapi {

// Waits (on the caller's thread, which is one of the HTTP server's) for the listing that runs
// on the async run time.
platform::Result<std::vector<flasher_ops::devices::BlockDevice>> list_disks_for_debug();

}  // namespace velmora_flasher::debugapi
