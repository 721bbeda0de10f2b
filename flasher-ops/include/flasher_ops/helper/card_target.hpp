// What the root helper agrees to overwrite, judged on the descriptor it opened rather than on
// the path it was given: a block device that is a whole disk (not a partition), that the
// kernel reports as removable or hot-pluggable, and that holds none of the running system's
// file systems or swap. The device is then reopened exclusively, after its file systems were
// unmounted, and must still be the same device.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include <flasher_core/device/device_file.hpp>
#include <platform_core/result.hpp>

namespace flasher_ops::helper {

// The device number of the card open at `fd` (opened from `path` for inspection), or
// "Refusing to write {path}: {reason}".
platform::Result<dev_t> check_card_target(int fd, const std::string& path);

// Opens `path` read-write and exclusively (O_EXCL: no mounted file system or other exclusive
// user), with direct I/O when the device takes it, and checks that it is still `device`.
// "Failed to open {path}: {reason}" or the refusal above.
platform::Result<std::unique_ptr<flasher_core::device::FdDeviceFile>> open_card_exclusively(
    const std::string& path, dev_t device);

}  // namespace flasher_ops::helper
