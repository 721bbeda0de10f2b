// Running an operation's steps. IN transfers are asked for in whole packets (a device may
// always send a full packet); only the bytes wanted are copied back.
#include "rockchip_usb/rockusb_transport.hpp"

#include <algorithm>
#include <vector>

#include <platform_core/try.hpp>

namespace rockchip_usb {
namespace {

using Clock = std::chrono::steady_clock;

// The time left for one transfer: its own limit, shortened by the command's deadline.
std::expected<std::chrono::milliseconds, UsbTransferError> budget(std::chrono::milliseconds limit,
                                                                  const Deadline& deadline) {
  // With no deadline set, the transport's own limit stands alone.
  if (!deadline) return limit;
  // The cast drops fractions of a millisecond, so with 0.4 ms left this is 0 and the next line
  // reports a time-out before any transfer starts.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  if (left <= std::chrono::milliseconds(0)) return std::unexpected(UsbTransferError{UsbTransferError::Kind::TimedOut});
  return std::min(limit, left);
}

}  // namespace

// Keeps the direction bit 7, and turns type 3 (bits 5 and 6) and a recipient above 3 (bits 0 to 4)
// into 0. So 0xC5 becomes 0xC0, and 0x65 becomes 0x00.
std::uint8_t normalized_request_type(std::uint8_t request_type) {
  std::uint8_t type = (request_type >> 5) & 0x3;
  std::uint8_t recipient = request_type & 0x1F;
  if (type == 3) type = 0;
  if (recipient > 3) recipient = 0;
  return static_cast<std::uint8_t>((request_type & 0x80) | (type << 5) | recipient);
}

// The operation decides what comes next and this loop carries it out, reporting the bytes moved
// through transferred() until a Finished step arrives. A failed transfer ends the loop at once,
// with the operation left where it was.
std::expected<OperationValue, RockusbError> drive_operation(RockusbTransport& transport, Operation& operation,
                                                            Deadline deadline) {
  UsbEndpoints& endpoints = transport.endpoints();
  std::vector<std::uint8_t> padded;
  for (;;) {
    // Read before next_step() is called, so that the command count below goes by the phase in
    // which the step was asked for.
    const bool command_phase = operation.phase() == Operation::Phase::Command;
    OperationStep step = operation.next_step();
    if (auto* finished = std::get_if<Finished>(&step)) {
      if (!finished->result) return std::unexpected(RockusbError::from(finished->result.error()));
      return *finished->result;
    }
    if (auto* control = std::get_if<WriteControl>(&step)) {
      // Control transfers go by their own limit; the deadline does not shorten them.
      TRY(send_control(transport, *control));
      continue;
    }
    if (auto* out = std::get_if<WriteBulk>(&step)) {
      // Worked out afresh for each transfer, so the deadline covers the command as a whole: with a
      // 5 s limit and 2 s left, this transfer gets 2 s.
      auto time = budget(transport.limits().bulk, deadline);
      if (!time) return std::unexpected(RockusbError::from(time.error()));
      auto sent = endpoints.bulk_out(out->bytes, *time);
      if (!sent) return std::unexpected(RockusbError::from(sent.error()));
      if (command_phase) transport.count_command();
      // A short count is no error here; it is handed on for the operation to judge.
      operation.transferred(*sent);
      continue;
    }
    auto& in = std::get<ReadBulk>(step);
    auto time = budget(transport.limits().bulk, deadline);
    if (!time) return std::unexpected(RockusbError::from(time.error()));
    // At least 1, since the rounding below divides by it.
    const std::size_t packet = std::max<std::size_t>(1, endpoints.in_max_packet_size());
    const std::size_t wanted = in.buffer.size();
    // Rounds up to whole packets: 11 bytes wanted with 64-byte packets asks for 64, while 1024
    // with 512 stays 1024 and needs no second buffer.
    const std::size_t asked = (wanted + packet - 1) / packet * packet;
    TransferOutcome received;
    if (asked == wanted) {
      received = endpoints.bulk_in(in.buffer, *time);
    } else {
      padded.assign(asked, 0);
      received = endpoints.bulk_in(padded, *time);
      if (received) std::copy_n(padded.begin(), std::min(*received, wanted), in.buffer.begin());
    }
    if (!received) return std::unexpected(RockusbError::from(received.error()));
    // Capped, so the operation is never told of more bytes than its buffer holds.
    operation.transferred(std::min(*received, wanted));
  }
}

std::expected<FlashInfo, RockusbError> read_flash_info(RockusbTransport& transport, Deadline deadline) {
  Operation operation = read_flash_info_command();
  auto value = TRY(drive_operation(transport, operation, deadline));
  // std::get throws if the operation finished with another kind of value.
  return std::get<FlashInfo>(value);
}

std::expected<void, RockusbError> reset_device(RockusbTransport& transport, std::uint8_t code) {
  Operation operation = reset_device_command(code);
  TRY(drive_operation(transport, operation));
  return {};
}

std::expected<void, RockusbError> send_control(RockusbTransport& transport, const WriteControl& transfer) {
  ControlSetup setup{normalized_request_type(transfer.request_type), transfer.request, transfer.value, transfer.index};
  auto sent = transport.endpoints().control_out(setup, transfer.data, transport.limits().control);
  if (!sent) return std::unexpected(RockusbError::from(sent.error()));
  return {};
}

}  // namespace rockchip_usb
