// The generic loops every card device shares.
#include <flasher_core/device/card_device.hpp>

namespace flasher_core::device {

// Turns single device calls, which may move fewer bytes than asked, into whole transfers. Both
// loops cut the bytes just moved off the front of the span and repeat until it is empty, so an
// empty span succeeds without touching the device.
platform::Status CardDevice::read_exact(std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto n = read(buffer);
    if (!n) return std::unexpected(n.error());
    // Zero bytes counts as an error, because retrying without progress would loop forever.
    if (*n == 0) return platform::fail("failed to fill whole buffer (unexpected end of device)");
    buffer = buffer.subspan(*n);
  }
  return {};
}

platform::Status CardDevice::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = write(data);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return platform::fail("failed to write whole buffer");
    data = data.subspan(*n);
  }
  return {};
}

}  // namespace flasher_core::device
