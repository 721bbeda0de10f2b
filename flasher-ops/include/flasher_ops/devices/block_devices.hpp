// The targets the operator can write: removable disks from lsblk, and Rockchip boards attached
// over USB in maskrom mode. A disk that holds the running system (a partition mounted at /,
// /boot, /boot/efi, /usr, /var or /home, or used as swap) is never offered.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform_core/result.hpp"

namespace flasher_ops::devices {

// A disk with a partition mounted at one of these (or used as swap) holds the running system.
inline constexpr std::array<std::string_view, 6> system_mount_points = {"/",    "/boot", "/boot/efi",
                                                                        "/usr", "/var",  "/home"};

// Largest disk offered as a target (2 TB, decimal).
inline constexpr std::uint64_t max_target_bytes = 2'000'000'000'000;

struct BlockDevice {
  std::string path;
  std::string name;
  std::uint64_t size = 0;
  std::string size_human;
  bool removable = true;
  bool mounted = false;
  std::vector<std::string> mount_points;
  bool operator==(const BlockDevice&) const = default;
};

// The one rule for the path of a disk the flash job writes: "/dev/sd" followed by lower-case
// letters only, a whole disk behind a USB or SCSI reader. Built-in card slots ("/dev/mmcblk…"),
// NVMe drives, loop devices and partitions are never written, so they are never listed either.
bool writable_disk_path(std::string_view path);

// {"path","name","size","size_human","removable","mounted","mount_points"}
nlohmann::ordered_json to_json(const BlockDevice& device);

// Decimal units: "999 B", "1.0 KB", "63.9 GB".
std::string format_size_human(std::uint64_t bytes);

// The lsblk command line used for the listing.
std::vector<std::string> lsblk_arguments();

// The disk rows of lsblk's JSON output, or "Failed to parse lsblk output: {}" /
// "Unexpected lsblk output format".
platform::Result<std::vector<BlockDevice>> parse_lsblk_output(std::string_view json);

// Runs lsblk and answers the removable disks that may be written: the one rule for a target
// (a removable whole disk of 1 byte to 2 TB, not holding the running system, whose path passes
// `writable_disk_path`).
// "Failed to run lsblk: {}", "lsblk failed: {}" and the parse failures above.
asio::awaitable<platform::Result<std::vector<BlockDevice>>> list_removable_disks();

// A SoC family of a Rockchip board attached in maskrom mode.
struct UsbBoardFamily {
  std::string id;            // "rk356x", "rk3588"
  std::string display_name;  // "RK3566/RK3568", "RK3588/RK3588S/RK3582"
};

// The families attached now, one entry per matching device, in any order; a failure is
// treated as no devices.
using UsbFamilyLister = std::function<platform::Result<std::vector<UsbBoardFamily>>()>;

// Row for a family: path "usb:<id>", size 0, "Size checked before writing".
BlockDevice usb_board_row(const UsbBoardFamily& family);

// The list_block_devices command: disk rows, then one row per attached family in the order
// "rk356x", "rk3588". Without a lister no USB rows are added.
asio::awaitable<platform::Result<std::vector<BlockDevice>>> list_block_devices(
    UsbFamilyLister usb_families = {});

}  // namespace flasher_ops::devices
