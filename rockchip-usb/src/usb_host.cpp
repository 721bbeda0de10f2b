// The descriptor walk of opening and the texts of the open errors.
#include "rockchip_usb/usb_host.hpp"

#include <fmt/format.h>

namespace rockchip_usb {

std::string UsbLibraryError::debug() const { return fmt::format("{}: {}", name, message); }

std::string RockusbOpenError::debug() const {
  if (kind == Kind::NotFound) return "NotFound";
  return "UsbError(" + library.debug() + ")";
}

// Takes the first setting that has both a bulk IN and a bulk OUT endpoint, and within it the first
// of each.
std::optional<BulkInterface> choose_bulk_interface(const std::vector<AlternateSetting>& settings) {
  for (const auto& setting : settings) {
    // Cleared for each setting, so an IN endpoint is never paired with an OUT endpoint of another
    // setting.
    const EndpointDescriptor* in = nullptr;
    const EndpointDescriptor* out = nullptr;
    for (const auto& endpoint : setting.endpoints) {
      // The low two attribute bits give the transfer type; 2 is bulk.
      if ((endpoint.attributes & 0x3) != 2) continue;
      if (endpoint.address & 0x80) {
        if (!in) in = &endpoint;
      } else if (!out) {
        out = &endpoint;
      }
    }
    if (in && out) return BulkInterface{setting.interface_number, in->address, in->max_packet_size, out->address};
  }
  return std::nullopt;
}

}  // namespace rockchip_usb
