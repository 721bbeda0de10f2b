// The transfers a Rockusb transport makes on one claimed interface: bulk OUT, bulk IN and
// control OUT, each with a time limit. libusb implements it for real boards; the tests put an
// in-memory board behind it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "rockchip_usb/errors.hpp"

namespace rockchip_usb {

using TransferOutcome = std::expected<std::size_t, UsbTransferError>;

struct ControlSetup {
  std::uint8_t request_type = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
};

class UsbEndpoints {
 public:
  virtual ~UsbEndpoints() = default;
  // Bytes sent; a time-out is an error even when part of the data went out.
  virtual TransferOutcome bulk_out(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout) = 0;
  // Bytes received into the start of `buffer` (whose length is a whole number of packets).
  virtual TransferOutcome bulk_in(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) = 0;
  virtual std::expected<void, UsbTransferError> control_out(const ControlSetup& setup,
                                                            std::span<const std::uint8_t> data,
                                                            std::chrono::milliseconds timeout) = 0;
  // The bulk IN endpoint's maximum packet size.
  virtual std::size_t in_max_packet_size() const = 0;
};

}  // namespace rockchip_usb
