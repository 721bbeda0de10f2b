// Loop devices for tests that write a real block device, and the one way such a device is shown
// to the flash helper as a removable card: inside a private mount namespace of the test process,
// a file holding "1" is bind-mounted over the device's sysfs "removable" attribute. Nothing
// outside that namespace sees the change, and the namespace ends with the process.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace platform::testing {

// Moves the calling thread (and every process it starts from now on) into a mount namespace of
// its own with private propagation; done once per thread, later calls only answer true. False,
// with the reason, when that is not possible here (not root).
bool enter_private_mount_namespace(std::string* why);

// A loop device attached to a backing file; detached when the object goes.
class LoopDevice {
 public:
  // losetup -f --show (with -P when `partitions`, so that partition nodes appear); nullopt,
  // with the reason, without root or without a free loop device.
  static std::optional<LoopDevice> attach(const std::filesystem::path& backing, std::string* why,
                                          bool partitions = false);
  ~LoopDevice();
  LoopDevice(LoopDevice&& other) noexcept;
  LoopDevice& operator=(LoopDevice&& other) noexcept;
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  const std::string& path() const { return path_; }
  dev_t device() const { return device_; }

 private:
  LoopDevice(std::string path, dev_t device) : path_(std::move(path)), device_(device) {}
  std::string path_;
  dev_t device_ = 0;
};

// Makes the device's sysfs "removable" attribute read "1" for this thread's private mount
// namespace (entered here when needed) and the processes it starts.
bool present_as_removable(dev_t device, std::string* why);
inline bool present_as_removable(const LoopDevice& loop, std::string* why) {
  return present_as_removable(loop.device(), why);
}

// Both steps: a loop device over `backing` that the flash helper accepts as a removable card.
// This is the function every test or benchmark that runs the real helper onto a loop device
// uses; nullopt, with the reason to skip, when the machine cannot give one.
std::optional<LoopDevice> attach_removable_loop_device(const std::filesystem::path& backing,
                                                       std::string* why, bool partitions = false);

}  // namespace platform::testing
