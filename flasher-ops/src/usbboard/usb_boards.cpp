// The board table and the USB listing filters. Nothing is cached: each call lists afresh, so a
// board re-plugged or rebooted into another mode is seen as it is now.
#include "flasher_ops/usbboard/usb_boards.hpp"

#include <fmt/format.h>

#ifndef VELMORA_RK356X_LOADER_SHA256
// This default applies only when nothing has defined the macro earlier, so a value supplied by the
// build takes precedence and reaches the table below.
#define VELMORA_RK356X_LOADER_SHA256 ""
#endif
#ifndef VELMORA_RK3588_LOADER_SHA256
#define VELMORA_RK3588_LOADER_SHA256 ""
#endif

namespace flasher_ops::usbboard {
namespace {

// is_rockchip_vendor searches for these in lower-cased text, so an entry with a capital letter
// could never match. The reasoning on lower_for_keywords also depends on these exact words: check
// it again when adding one that contains an "i".
constexpr std::array<std::string_view, 4> maker_keywords = {"radxa", "orange", "xunlong", "rockchip"};

// The lookups hand out pointers into this array, which lives as long as the program, so callers
// own nothing and need free nothing. The product id ties a listed device to its row, and searches
// that stop at the first hit rely on the ids being distinct.
const std::array<UsbBoard, 2> table = {
    UsbBoard{"rk356x", "RK3566/RK3568", "rk356x_spl_loader_v1.25.114.bin", RK356X_MASKROM_PRODUCT,
             VELMORA_RK356X_LOADER_SHA256, "VELMORA_RK356X_LOADER_SHA256"},
    UsbBoard{"rk3588", "RK3588/RK3588S/RK3582", "rk3588_spl_loader_v1.22.114.bin", RK3588_MASKROM_PRODUCT,
             VELMORA_RK3588_LOADER_SHA256, "VELMORA_RK3588_LOADER_SHA256"},
};

// Lower case as far as the ASCII keywords can tell. Besides A-Z, two characters lower-case to
// ASCII letters: the Kelvin sign (U+212A) to "k", and the capital I with dot above (U+0130) to
// "i" followed by a combining dot above (U+0307). The dot keeps that "i" from ever completing a
// keyword (the only "i" in them, in "rockchip", is followed by "p"), so mapping A-Z and the
// Kelvin sign gives the same matches as full Unicode lower-casing.
std::string lower_for_keywords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      // The Kelvin sign is three bytes in UTF-8: these two plus the loop's own step move past it
      // whole. Near the end of the text substr gives fewer than three bytes, which just compares
      // unequal.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// A listing that fails becomes an empty one, so the filters built on this report no boards rather
// than an error.
std::vector<rockchip_usb::UsbDeviceInfo> listed(rockchip_usb::UsbHost& host) {
  auto devices = host.list_devices();
  if (!devices) return {};
  return std::move(*devices);
}

}  // namespace

const std::array<UsbBoard, 2>& usb_boards() { return table; }

// The match is exact and case-sensitive. Null means that no row has the id, so test the result
// before using it.
const UsbBoard* usb_board_by_id(std::string_view id) {
  for (const auto& board : table) {
    if (board.id == id) return &board;
  }
  return nullptr;
}

// Filters by vendor alone, so a device whose product id is in no table row stays in the result;
// callers compare product ids themselves.
std::vector<rockchip_usb::UsbDeviceInfo> list_usb_boards(rockchip_usb::UsbHost& host) {
  std::vector<rockchip_usb::UsbDeviceInfo> boards;
  for (auto& device : listed(host)) {
    if (device.vendor_id == ROCKCHIP_USB_VENDOR) boards.push_back(std::move(device));
  }
  return boards;
}

// Gives one entry per match, in device order, without merging duplicates: two attached RK3588
// boards yield the same pointer twice, and a device without a row adds nothing. Only product ids
// are compared, so pass a list already narrowed to the vendor, as attached_board_families does.
std::vector<const UsbBoard*> rockusb_socs_for_devices(const std::vector<rockchip_usb::UsbDeviceInfo>& devices) {
  std::vector<const UsbBoard*> socs;
  for (const auto& device : devices) {
    for (const auto& board : table) {
      if (device.product_id == board.product_id) socs.push_back(&board);
    }
  }
  return socs;
}

// Settles for the first match in listing order, even if more boards of the family are attached;
// find_only_usb_board is the variant that refuses that case.
std::optional<rockchip_usb::UsbDeviceInfo> find_usb_board(const UsbBoard& board, rockchip_usb::UsbHost& host) {
  for (auto& device : list_usb_boards(host)) {
    if (device.product_id == board.product_id) return std::move(device);
  }
  return std::nullopt;
}

// Boards of one family share their vendor and product ids, so the place where a board is plugged
// in is what tells them apart here.
UsbPort usb_port(const rockchip_usb::UsbDeviceInfo& device) { return {device.bus, device.port_path}; }

std::string several_boards_message(const UsbBoard& board) {
  return fmt::format(
      "More than one {} board is attached in USB flashing mode — leave only the board you want to write attached "
      "and try again",
      board.name);
}

// Has three outcomes: an empty optional when no board of the family is attached, the device when
// there is exactly one, and a failure when there are more. If a port is given, the single board
// must also be at that port.
platform::Result<std::optional<rockchip_usb::UsbDeviceInfo>> find_only_usb_board(const UsbBoard& board,
                                                                                  rockchip_usb::UsbHost& host,
                                                                                  const std::optional<UsbPort>& at) {
  std::optional<rockchip_usb::UsbDeviceInfo> found;
  for (auto& device : list_usb_boards(host)) {
    if (device.product_id != board.product_id) continue;
    // The scan goes on after the first hit precisely to reach this test; returning early would
    // hide a second board.
    if (found) return platform::fail(several_boards_message(board));
    found = std::move(device);
  }
  // Testing found first keeps "no board attached" an empty result even when a port was given.
  if (found && at && usb_port(*found) != *at) return platform::fail(several_boards_message(board));
  return found;
}

// Other boards of the same family are no obstacle here, because the port decides. An empty result
// means that none of this family is at that port in the present listing.
std::optional<rockchip_usb::UsbDeviceInfo> find_usb_board_at(const UsbBoard& board, rockchip_usb::UsbHost& host,
                                                             const UsbPort& at) {
  for (auto& device : list_usb_boards(host)) {
    if (device.product_id == board.product_id && usb_port(device) == at) return std::move(device);
  }
  return std::nullopt;
}

std::string no_permission_message(const UsbBoard& board) {
  return fmt::format(
      "No permission to open the {} board over USB — install the udev rule from the README's section \"Rockchip "
      "boards over USB\" (70-velmora-flasher-rockusb.rules into /etc/udev/rules.d), then unplug the board, plug it "
      "back in and try again",
      board.name);
}

// A permission error is answered with the udev advice, naming the board by its product id. Other
// errors, and a device that has no table row, end in the general failure with the transport's
// debug text as detail.
platform::Result<rockchip_usb::RockusbTransport> open_usb_board(const rockchip_usb::UsbDeviceInfo& device,
                                                                rockchip_usb::UsbHost& host) {
  auto opened = rockchip_usb::open_rockusb_transport(host, device);
  if (!opened) {
    if (opened.error().permission_denied()) {
      for (const auto& board : table) {
        if (board.product_id == device.product_id) return platform::fail(no_permission_message(board));
      }
    }
    return platform::fail("Could not open the board over USB", opened.error().debug());
  }
  return std::move(*opened);
}

bool is_rockchip_vendor(const rockchip_usb::UsbDeviceInfo& device) {
  // A missing manufacturer is treated as empty text, which contains none of the keywords, so the
  // answer is false.
  const std::string lower = lower_for_keywords(device.manufacturer.value_or(""));
  for (auto keyword : maker_keywords) {
    if (lower.find(keyword) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> list_running_boards(rockchip_usb::UsbHost& host) {
  std::vector<std::string> makers;
  for (const auto& device : listed(host)) {
    // Devices with the Rockchip vendor id belong to list_usb_boards, so the two lists never
    // overlap. What remains is recognised by its maker text alone.
    if (device.vendor_id == ROCKCHIP_USB_VENDOR || !is_rockchip_vendor(device)) continue;
    // The dereference needs no test of its own: is_rockchip_vendor is true only if a keyword was
    // found in a manufacturer string that is present.
    makers.push_back(*device.manufacturer);
  }
  return makers;
}

devices::BlockDevice usb_board_target(const UsbBoard& board) {
  return devices::usb_board_row({std::string(board.id), std::string(board.name)});
}

// Two boards of one family give two equal entries.
platform::Result<std::vector<devices::UsbBoardFamily>> attached_board_families(rockchip_usb::UsbHost& host) {
  std::vector<devices::UsbBoardFamily> families;
  for (const UsbBoard* board : rockusb_socs_for_devices(list_usb_boards(host))) {
    families.push_back({std::string(board->id), std::string(board->name)});
  }
  return families;
}

platform::Result<std::vector<devices::UsbBoardFamily>> system_board_families() {
  return attached_board_families(rockchip_usb::system_usb_host());
}

}  // namespace flasher_ops::usbboard
