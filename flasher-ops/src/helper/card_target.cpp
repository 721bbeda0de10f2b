// The helper's own test of the device it is about to overwrite.
#include <flasher_ops/helper/card_target.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include <flasher_ops/devices/block_devices.hpp>
#include <flasher_ops/helper/card_mounts.hpp>
#include <platform_files/read_regular_file.hpp>
#include "errno_text.hpp"

namespace flasher_ops::helper {
namespace {

namespace fs = std::filesystem;

// A missing, unreadable or oversized attribute gives an empty string, which matches neither "1"
// nor "removable" and so counts against the device.
std::string attribute(const fs::path& path) {
  auto read = platform::files::read_regular_file(path, 64);
  if (!read || read->too_large) return {};
  std::string text = read->bytes;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Built from the device number, not the path, so that the answers concern the device that was
// actually opened.
fs::path sysfs_node(dev_t device) {
  return fmt::format("/sys/dev/block/{}:{}", major(device), minor(device));
}

// A USB or other hot-plugged parent says "removable" in its own attribute; the disk itself
// may then report 0 (card readers and USB disks often do).
bool hot_pluggable(const fs::path& node) {
  std::error_code ec;
  // The entry under /sys/dev/block is a symbolic link. Only its resolved path runs through the
  // parent devices that the loop has to visit.
  fs::path at = fs::canonical(node, ec);
  if (ec) return false;
  // Climbs from the disk towards /sys/devices and stops at the first parent that says "removable".
  // The disk's own attribute is not read here, as check_card_target has already done so. The depth
  // limit bounds the climb.
  for (int depth = 0; depth < 32 && at.has_relative_path() && at != "/sys/devices"; ++depth) {
    at = at.parent_path();
    if (attribute(at / "removable") == "removable") return true;
  }
  return false;
}

// The swap areas in use, by device number.
bool used_as_swap(const std::set<dev_t>& devices) {
  auto read = platform::files::read_regular_file("/proc/swaps", 1 << 20);
  if (!read) return false;
  std::istringstream lines(read->bytes);
  std::string line;
  std::getline(lines, line);  // heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name;
    if (!(fields >> name)) continue;
    struct stat st {};
    // Compares device numbers, so it does not matter under which name the swap area was enabled.
    // Swap files are not block devices and are passed over.
    if (::stat(name.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && devices.contains(st.st_rdev)) return true;
  }
  return false;
}

}  // namespace

// Judges the open descriptor and answers its device number, which unmount_card and
// open_card_exclusively then work with. The tests run from the node type through sysfs to current
// use, and the first that fails gives the reason.
platform::Result<dev_t> check_card_target(int fd, const std::string& path) {
  auto refuse = [&](std::string_view reason) {
    return platform::fail(fmt::format("Refusing to write {}: {}", path, reason));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(errno_text(errno));
  if (!S_ISBLK(st.st_mode)) return refuse("it is not a block device");
  const fs::path node = sysfs_node(st.st_rdev);
  std::error_code ec;
  if (!fs::exists(node, ec)) return refuse("the kernel does not list it as a disk");
  if (fs::exists(node / "partition", ec)) return refuse("it is a partition, not a whole disk");
  // Either sign is enough: the disk's own flag, or a hot-pluggable parent for disks that report 0.
  if (attribute(node / "removable") != "1" && !hot_pluggable(node)) {
    return refuse("the kernel does not report it as a removable disk");
  }
  // Includes the partitions, because file systems and swap usually sit on those and not on the
  // whole disk's number.
  const std::set<dev_t> devices = card_device_numbers(st.st_rdev);
  auto mounts = card_mounts(devices);
  if (!mounts) return refuse(mounts.error());
  for (const auto& m : *mounts) {
    // Only an exact match with a listed system mount point refuses the card. Other mounts are
    // accepted here and left for unmount_card to remove.
    if (std::ranges::find(devices::system_mount_points, m.mount_point) != devices::system_mount_points.end()) {
      return refuse(fmt::format("it holds the running system (mounted at {})", m.mount_point));
    }
  }
  if (used_as_swap(devices)) return refuse("it holds the running system (used as swap)");
  return st.st_rdev;
}

// To be called after unmount_card: on a block device, O_EXCL without O_CREAT fails while the
// device is in use, for example mounted.
platform::Result<std::unique_ptr<flasher_core::device::FdDeviceFile>> open_card_exclusively(
    const std::string& path, dev_t device) {
  bool direct = true;
  int fd = ::open(path.c_str(), O_RDWR | O_EXCL | O_DIRECT | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Not every device or driver accepts O_DIRECT, so any failure is tried once more without it.
    // If the cause was something else, such as a busy device, the second attempt fails too and its
    // errno is the one reported.
    direct = false;
    fd = ::open(path.c_str(), O_RDWR | O_EXCL | O_CLOEXEC | O_NOCTTY);
  }
  if (fd < 0) return platform::fail(fmt::format("Failed to open {}: {}", path, errno_text(errno)));
  auto file = std::make_unique<flasher_core::device::FdDeviceFile>(fd, direct);
  struct stat st {};
  // The path was resolved anew by this open, so the number is compared with the one that passed
  // check_card_target; a card swapped in the meantime is refused.
  if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device) {
    return platform::fail(fmt::format("Refusing to write {}: it changed while it was being opened", path));
  }
  return file;
}

}  // namespace flasher_ops::helper
