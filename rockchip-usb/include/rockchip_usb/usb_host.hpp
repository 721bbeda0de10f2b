// The USB devices attached to this computer and the opening of one as a Rockusb transport.
// The system's host is libusb over Linux usbfs; tests hand the operations a host of their own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform_core/result.hpp"
#include "rockchip_usb/rockusb_transport.hpp"

namespace rockchip_usb {

struct UsbDeviceInfo {
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
  std::vector<std::uint8_t> port_path;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t device_release = 0;
  std::uint8_t device_class = 0;
  std::uint8_t device_subclass = 0;
  std::uint8_t device_protocol = 0;
  int speed = 0;  // libusb's speed code
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial_number;
  bool operator==(const UsbDeviceInfo&) const = default;
};

// An error of the USB host library: its error name and its message. libusb hands back no
// system error code of its own, and errno after one of its calls may be left over from any
// earlier call, so none is kept.
struct UsbLibraryError {
  std::string name;
  std::string message;
  // "<name>: <message>".
  std::string debug() const;
  // The system refused this user the device (no udev rule grants access to it).
  bool permission_denied() const { return name == "LIBUSB_ERROR_ACCESS"; }
};

struct RockusbOpenError {
  enum class Kind { UsbError, NotFound };
  Kind kind = Kind::NotFound;
  UsbLibraryError library;
  // "NotFound", or "UsbError(" + the library error's debug text + ")".
  std::string debug() const;
  bool permission_denied() const { return kind == Kind::UsbError && library.permission_denied(); }
};

class UsbHost {
 public:
  virtual ~UsbHost() = default;
  // The attached devices in the library's order; a device it cannot describe is left out.
  virtual platform::Result<std::vector<UsbDeviceInfo>> list_devices() = 0;
  // Opens the device, claims the first interface with a bulk OUT and a bulk IN endpoint.
  virtual std::expected<RockusbTransport, RockusbOpenError> open(const UsbDeviceInfo& device) = 0;
};

// The system's USB through libusb. Its context is made at the first use and kept.
UsbHost& system_usb_host();

inline std::expected<RockusbTransport, RockusbOpenError> open_rockusb_transport(UsbHost& host,
                                                                                const UsbDeviceInfo& device) {
  return host.open(device);
}

// The endpoint choice of opening, on the descriptors alone: in the first alternate setting
// (configurations, interfaces and settings in descriptor order) that has both, the first bulk
// OUT and the first bulk IN endpoint.
struct EndpointDescriptor {
  std::uint8_t address = 0;     // bit 7 set: IN
  std::uint8_t attributes = 0;  // bits 0-1: transfer type, 2 = bulk
  std::uint16_t max_packet_size = 0;
};
struct AlternateSetting {
  std::uint8_t interface_number = 0;
  std::vector<EndpointDescriptor> endpoints;
};
struct BulkInterface {
  std::uint8_t interface_number = 0;
  std::uint8_t in_address = 0;
  std::uint16_t in_max_packet_size = 0;
  std::uint8_t out_address = 0;
  bool operator==(const BulkInterface&) const = default;
};
std::optional<BulkInterface> choose_bulk_interface(const std::vector<AlternateSetting>& settings);

}  // namespace rockchip_usb
