// The Rockchip SoC families that can be written over USB in their flashing mode, and finding
// them among the attached USB devices: the target rows, the write job's presence check and the
// boards of the supported makers that are attached but running normally.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flasher_ops/devices/block_devices.hpp"
#include "platform_core/result.hpp"
#include "rockchip_usb/usb_host.hpp"

namespace flasher_ops::usbboard {

inline constexpr std::uint16_t ROCKCHIP_USB_VENDOR = 0x2207;
inline constexpr std::uint16_t RK356X_MASKROM_PRODUCT = 0x350A;
inline constexpr std::uint16_t RK3588_MASKROM_PRODUCT = 0x350B;

struct UsbBoard {
  std::string_view id;           // "usb:" + id names the target
  std::string_view name;         // shown to the operator
  std::string_view loader_file;  // in the loader repository and the loader cache
  std::uint16_t product_id;
  // SHA-256 of the loader file (64 lower-case hex digits), a build setting; empty when the
  // build was not given one, and then the loader is never trusted.
  std::string_view loader_sha256;
  std::string_view checksum_setting;  // the build setting that holds it
};

// "rk356x" then "rk3588".
const std::array<UsbBoard, 2>& usb_boards();
const UsbBoard* usb_board_by_id(std::string_view id);

// The attached devices with vendor 0x2207, in the library's order; a listing failure gives none.
std::vector<rockchip_usb::UsbDeviceInfo> list_usb_boards(rockchip_usb::UsbHost& host);

// The family of each device by its product id (0x350A, 0x350B); others give nothing.
std::vector<const UsbBoard*> rockusb_socs_for_devices(const std::vector<rockchip_usb::UsbDeviceInfo>& devices);

// The first attached device of the family, looked for once.
std::optional<rockchip_usb::UsbDeviceInfo> find_usb_board(const UsbBoard& board, rockchip_usb::UsbHost& host);

// Where a device is plugged in: its bus and port path. Unlike its address, it stays the same
// when a board enumerates afresh (once its loader runs, and after a restart).
struct UsbPort {
  std::uint8_t bus = 0;
  std::vector<std::uint8_t> ports;
  bool operator==(const UsbPort&) const = default;
};
UsbPort usb_port(const rockchip_usb::UsbDeviceInfo& device);

// A target names only a family, so with two boards of it attached the loader could go to one
// and the image to the other: "More than one {} board is attached in USB flashing mode — ...".
std::string several_boards_message(const UsbBoard& board);

// The family's one attached device, looked for once; nothing when none is attached. Fails with
// several_boards_message when more than one is attached, and when the one attached is not
// plugged in at `at` (the board being written is away, re-enumerating, and another has come).
platform::Result<std::optional<rockchip_usb::UsbDeviceInfo>> find_only_usb_board(
    const UsbBoard& board, rockchip_usb::UsbHost& host, const std::optional<UsbPort>& at = std::nullopt);

// The family's device plugged in at the port, looked for once.
std::optional<rockchip_usb::UsbDeviceInfo> find_usb_board_at(const UsbBoard& board, rockchip_usb::UsbHost& host,
                                                             const UsbPort& at);

// The system refused this user the board (no udev rule for it): says so and points to the
// README's rule, since unplugging or holding BOOT would not help.
std::string no_permission_message(const UsbBoard& board);

// "Could not open the board over USB: {}" with the open error's debug text; no_permission_message
// when the system refused the user the device.
platform::Result<rockchip_usb::RockusbTransport> open_usb_board(const rockchip_usb::UsbDeviceInfo& device,
                                                                rockchip_usb::UsbHost& host);

// The manufacturer text, lower-cased, contains "radxa", "orange", "xunlong" or "rockchip".
bool is_rockchip_vendor(const rockchip_usb::UsbDeviceInfo& device);

// The manufacturer texts, as reported, of the attached devices of those makers that are not in
// flashing mode (vendor other than 0x2207); none when the listing fails.
std::vector<std::string> list_running_boards(rockchip_usb::UsbHost& host);

// The target row of a family: "usb:<id>", size 0 (known only after the loader boot).
devices::BlockDevice usb_board_target(const UsbBoard& board);

// The families attached now, for the target lists.
platform::Result<std::vector<devices::UsbBoardFamily>> attached_board_families(rockchip_usb::UsbHost& host);
// The same over the system's USB, as the target lists' lister.
platform::Result<std::vector<devices::UsbBoardFamily>> system_board_families();

}  // namespace flasher_ops::usbboard
