// Finding and unmounting every mount of a card: the whole device (a card without a
// partition table can be mounted whole) and each of its partitions.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include <platform_core/result.hpp>

namespace flasher_ops::helper {

struct MountEntry {
  dev_t device = 0;
  std::string mount_point;
};

// The entries of a /proc/self/mountinfo text (mount points unescaped).
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The device numbers of a whole disk and its partitions, from /sys/dev/block.
std::set<dev_t> card_device_numbers(dev_t disk);

// The mounts of these devices in this process's mount table.
platform::Result<std::vector<MountEntry>> card_mounts(const std::set<dev_t>& devices);

// Runs `umount` on every mount point of the disk and its partitions, innermost first, then
// checks the mount table again: a card that is still mounted is refused, since writing under
// a live file system corrupts it.
platform::Status unmount_card(dev_t disk);

}  // namespace flasher_ops::helper
