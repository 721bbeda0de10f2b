// The texts of the protocol's errors. The misspelt "receveived" is the established text that
// operators and support notes search for; it stays as it is.
#include "rockchip_usb/errors.hpp"

#include <fmt/format.h>

namespace rockchip_usb {
namespace {

// Turns the error values into text in two forms: display gives a sentence for people, debug gives
// the kind's name with its values in brackets. The kind decides which other fields are used, such
// as signature, status, code or the moved and planned counts. RockusbError wraps either a USB or
// an operation error and puts its own prefix before the inner text.
std::string byte_list(const std::array<std::uint8_t, 4>& bytes) {
  return fmt::format("[{}, {}, {}, {}]", bytes[0], bytes[1], bytes[2], bytes[3]);
}

}  // namespace

std::string CommandStatusError::display() const {
  switch (kind) {
    case Kind::TagMismatch: return "Tag mismatch between command and status";
    // The bytes print as decimal numbers, so a reply that starts with the letters USBC shows as
    // [85, 83, 66, 67].
    case Kind::InvalidStatusSignature: return "Incorrect status Signature receveived: " + byte_list(signature);
    case Kind::InvalidStatusStatus: return fmt::format("Invalid status status: {}", status);
    case Kind::InvalidStatusLength: return "Invalid status data length";
    case Kind::ReplyParseFailure: return "Failed to parse reply";
    case Kind::FailedStatus: return "Device indicated operation failed";
    case Kind::IncompleteTransfer:
      // With moved 1024 and planned 4096 this says that the board moved 1024 of 4096 bytes.
      return fmt::format("The board moved {} of {} bytes of the data stage", moved, planned);
  }
  // Reached only if kind holds a value outside the cases above; the switch has no default, so
  // compilers can warn when a new kind is left out.
  return "Unknown status error";
}

std::string CommandStatusError::debug() const {
  switch (kind) {
    case Kind::TagMismatch: return "TagMismatch";
    case Kind::InvalidStatusSignature: return "InvalidStatusSignature(" + byte_list(signature) + ")";
    case Kind::InvalidStatusStatus: return fmt::format("InvalidStatusStatus({})", status);
    case Kind::InvalidStatusLength: return "InvalidStatusLength";
    case Kind::ReplyParseFailure: return "ReplyParseFailure";
    case Kind::FailedStatus: return "FailedStatus";
    case Kind::IncompleteTransfer: return fmt::format("IncompleteTransfer({}, {})", moved, planned);
  }
  return "Unknown";
}

std::string UsbTransferError::display() const {
  switch (kind) {
    case Kind::Cancelled: return "transfer was cancelled";
    case Kind::Stall: return "endpoint stalled";
    case Kind::Disconnected: return "device disconnected";
    case Kind::Fault: return "hardware fault or protocol violation";
    case Kind::InvalidArgument: return "invalid or unsupported argument";
    case Kind::TimedOut: return "transfer timed out";
    // Only this kind shows code; the named kinds leave it out of their text.
    case Kind::Unknown: return fmt::format("unknown ({})", code);
  }
  return fmt::format("unknown ({})", code);
}

std::string UsbTransferError::debug() const {
  switch (kind) {
    case Kind::Cancelled: return "Cancelled";
    case Kind::Stall: return "Stall";
    case Kind::Disconnected: return "Disconnected";
    case Kind::Fault: return "Fault";
    case Kind::InvalidArgument: return "InvalidArgument";
    case Kind::TimedOut: return "TimedOut";
    case Kind::Unknown: return fmt::format("Unknown({})", code);
  }
  return fmt::format("Unknown({})", code);
}

std::string RockusbError::display() const {
  if (kind == Kind::UsbError) return "Usb error: " + usb.display();
  return "Operation error: " + operation.display();
}

std::string RockusbError::debug() const {
  if (kind == Kind::UsbError) return "UsbError(" + usb.debug() + ")";
  // Any kind other than UsbError is taken as an operation error.
  return "OperationError(" + operation.debug() + ")";
}

}  // namespace rockchip_usb
