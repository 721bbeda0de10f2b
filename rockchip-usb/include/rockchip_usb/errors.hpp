// The errors of one Rockusb command: a status block that was refused (CommandStatusError), a
// USB transfer that failed (UsbTransferError), and the two together (RockusbError). Each has
// the Display text the operator reads and a Debug text that the loader and write messages
// quote in parentheses.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace rockchip_usb {

struct CommandStatusError {
  enum class Kind {
    TagMismatch,
    InvalidStatusSignature,
    InvalidStatusStatus,
    InvalidStatusLength,
    ReplyParseFailure,
    FailedStatus,
    // The data stage moved fewer bytes than the command planned, or a sector command's status
    // reported bytes left over: on a path without read-back this must never count as written.
    IncompleteTransfer,
  };
  Kind kind = Kind::FailedStatus;
  std::array<std::uint8_t, 4> signature{};  // InvalidStatusSignature
  std::uint8_t status = 0;                  // InvalidStatusStatus
  std::uint32_t moved = 0;                  // IncompleteTransfer
  std::uint32_t planned = 0;                // IncompleteTransfer

  std::string display() const;
  std::string debug() const;
  bool operator==(const CommandStatusError&) const = default;
};

struct UsbTransferError {
  enum class Kind { Cancelled, Stall, Disconnected, Fault, InvalidArgument, TimedOut, Unknown };
  Kind kind = Kind::Unknown;
  int code = 0;  // Unknown

  std::string display() const;
  std::string debug() const;
  bool operator==(const UsbTransferError&) const = default;
};

struct RockusbError {
  enum class Kind { UsbError, OperationError };
  Kind kind = Kind::UsbError;
  UsbTransferError usb;
  CommandStatusError operation;

  static RockusbError from(UsbTransferError e) { return {Kind::UsbError, e, {}}; }
  static RockusbError from(CommandStatusError e) { return {Kind::OperationError, {}, e}; }

  std::string display() const;
  std::string debug() const;
  // The refused status behind an OperationError; a UsbError has none.
  const CommandStatusError* cause() const { return kind == Kind::OperationError ? &operation : nullptr; }
  bool operator==(const RockusbError&) const = default;
};

}  // namespace rockchip_usb
