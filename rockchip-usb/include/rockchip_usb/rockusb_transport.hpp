// One opened board and the runner of Rockusb operations over it. Every transfer has a time
// limit, so a board that stops answering ends the command with a time-out instead of hanging
// the job; an optional deadline bounds a whole command (the loader boot's probe).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "rockchip_usb/errors.hpp"
#include "rockchip_usb/operation.hpp"
#include "rockchip_usb/usb_endpoints.hpp"

namespace rockchip_usb {

// A 64 KiB sector transfer takes milliseconds on a live board; half a minute without progress
// means it has stopped answering.
inline constexpr std::chrono::milliseconds kBulkTransferTimeout{30'000};
inline constexpr std::chrono::milliseconds kControlTransferTimeout{5'000};

struct TransferLimits {
  std::chrono::milliseconds bulk = kBulkTransferTimeout;
  std::chrono::milliseconds control = kControlTransferTimeout;
};

class RockusbTransport {
 public:
  explicit RockusbTransport(std::unique_ptr<UsbEndpoints> endpoints, TransferLimits limits = {})
      : endpoints_(std::move(endpoints)), limits_(limits) {}
  RockusbTransport(RockusbTransport&&) noexcept = default;
  RockusbTransport& operator=(RockusbTransport&&) noexcept = default;

  UsbEndpoints& endpoints() { return *endpoints_; }
  const TransferLimits& limits() const { return limits_; }
  // Command blocks sent through this transport.
  std::uint64_t commands_sent() const { return commands_sent_; }
  void count_command() { ++commands_sent_; }

 private:
  std::unique_ptr<UsbEndpoints> endpoints_;
  TransferLimits limits_;
  std::uint64_t commands_sent_ = 0;
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Steps the operation to its end over the transport.
std::expected<OperationValue, RockusbError> drive_operation(RockusbTransport& transport, Operation& operation,
                                                            Deadline deadline = {});

std::expected<FlashInfo, RockusbError> read_flash_info(RockusbTransport& transport, Deadline deadline = {});
std::expected<void, RockusbError> reset_device(RockusbTransport& transport, std::uint8_t code);
// One control transfer of a boot download.
std::expected<void, RockusbError> send_control(RockusbTransport& transport, const WriteControl& transfer);

// The request type byte as it is sent: a control type of 3 goes as standard, a recipient above
// 3 as device.
std::uint8_t normalized_request_type(std::uint8_t request_type);

}  // namespace rockchip_usb
