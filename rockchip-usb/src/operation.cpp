// The per-command state machine and the status checks, in the order the device's answers are
// trusted: the status must be whole, carry the signature and a valid status byte, pass, echo
// the tag, and account for every byte of the data stage.
#include "rockchip_usb/operation.hpp"

#include <algorithm>
#include <cstdlib>

#include "byte_order.hpp"
#include "platform_core/little_endian.hpp"
#include "rockchip_usb/tag.hpp"

namespace rockchip_usb {
namespace {

using byte_order::be32;
using platform::le32;

// Runs one command as a series of steps that a driver outside carries out: the command block, a
// data stage if there is one, the status block, then the verdict. The driver calls next_step, does
// the transfer it gets, and reports the byte count through transferred before it asks for the next
// step. check then judges the status and the counts and gives the value or the error. The
// functions at the end build the command block and pick the kind, which decides what a passed
// status yields.
CommandStatusError error(CommandStatusError::Kind kind) { return CommandStatusError{.kind = kind}; }

// The sector count travels in 16 bits, so 65535 sectors is the most one command can carry. A size
// that breaks this is a caller's mistake and aborts; zero bytes pass and give a command without a
// data stage.
void require_whole_sectors(std::size_t bytes) {
  if (bytes % kSectorSize != 0 || bytes / kSectorSize > 0xFFFF) std::abort();
}

CommandBlock sector_block(std::uint8_t opcode, std::uint8_t flags, std::uint32_t first_sector, std::size_t bytes) {
  require_whole_sectors(bytes);
  const auto count = static_cast<std::uint16_t>(bytes / kSectorSize);
  return CommandBlock{.tag = next_tag(),
                      .transfer_length = static_cast<std::uint32_t>(count * kSectorSize),
                      .flags = flags,
                      .lun = 0,
                      .cdb_length = 10,
                      .opcode = opcode,
                      .subcode = 0,
                      .address = first_sector,
                      .length = count};
}

}  // namespace

// The first four bytes of the reply hold the sector count, little-endian.
std::uint32_t FlashInfo::sectors() const { return le32(bytes, 0); }

Operation::Operation(Kind kind, CommandBlock block, std::span<std::uint8_t> in, std::span<const std::uint8_t> out)
    : kind_(kind), block_(block), in_(in), out_(out) {
  // in_ now points into this object itself. read_flash_info_command returns the operation as a
  // prvalue, so it is built in place and the span stays valid.
  if (kind_ == Kind::FlashInfo) in_ = own_;
}

OperationStep Operation::next_step() {
  switch (phase_) {
    case Phase::Command: {
      command_block_to_bytes(block_, std::span<std::uint8_t, kCommandBlockSize>(wire_));
      // A command without data, such as reset, goes straight to its status.
      phase_ = block_.transfer_length == 0 ? Phase::Status : Phase::Data;
      last_yielded_ = Phase::Command;
      return WriteBulk{wire_};
    }
    case Phase::Data: {
      phase_ = Phase::Status;
      last_yielded_ = Phase::Data;
      // The full length is assumed until transferred reports the real count.
      data_moved_ = block_.transfer_length;
      if (block_.flags == kFlagDataIn) return ReadBulk{in_.first(block_.transfer_length)};
      return WriteBulk{out_.first(block_.transfer_length)};
    }
    case Phase::Status: {
      phase_ = Phase::Check;
      last_yielded_ = Phase::Status;
      // The status is read into wire_, over the start of the command block already sent.
      status_received_ = kStatusBlockSize;
      return ReadBulk{std::span<std::uint8_t>(wire_).first(kStatusBlockSize)};
    }
    // Asking again after the end repeats the same verdict and starts no transfer.
    case Phase::Check:
    case Phase::Done:
      phase_ = Phase::Done;
      return Finished{check()};
  }
  return Finished{std::unexpected(error(CommandStatusError::Kind::ReplyParseFailure))};
}

// phase_ has already moved on when the count arrives, so last_yielded_ tells which step it belongs
// to. The count for the command block itself is ignored.
void Operation::transferred(std::size_t bytes) {
  if (last_yielded_ == Phase::Data) data_moved_ = bytes;
  if (last_yielded_ == Phase::Status) status_received_ = bytes;
}

OperationResult Operation::check() const {
  using K = CommandStatusError::Kind;
  // Bytes of the command block still lie in the area behind a short status; they could read
  // as a passed status.
  if (status_received_ < kStatusBlockSize) return std::unexpected(error(K::InvalidStatusLength));
  const std::uint8_t* s = wire_.data();
  if (s[0] != 'U' || s[1] != 'S' || s[2] != 'B' || s[3] != 'S') {
    CommandStatusError e = error(K::InvalidStatusSignature);
    e.signature = {s[0], s[1], s[2], s[3]};
    return std::unexpected(e);
  }
  const std::uint8_t status = s[12];
  if (status > 1) {
    CommandStatusError e = error(K::InvalidStatusStatus);
    e.status = status;
    return std::unexpected(e);
  }
  // A failed status is reported before the tag and the data count are compared, so a command the
  // board refused does not show up as a short transfer.
  if (status == 1) return std::unexpected(error(K::FailedStatus));
  if (be32(s + 4) != block_.tag) return std::unexpected(error(K::TagMismatch));
  // This is the host's own count of the data stage; the board's count, the residue, is compared
  // further down for sector commands.
  if (data_moved_ < block_.transfer_length) {
    CommandStatusError e = error(K::IncompleteTransfer);
    e.moved = static_cast<std::uint32_t>(data_moved_);
    e.planned = block_.transfer_length;
    return std::unexpected(e);
  }
  switch (kind_) {
    case Kind::FlashInfo: {
      if (block_.transfer_length != 11) return std::unexpected(error(K::ReplyParseFailure));
      FlashInfo info;
      std::copy_n(in_.begin(), info.bytes.size(), info.bytes.begin());
      return info;
    }
    case Kind::ReadSectors:
    case Kind::WriteSectors: {
      const std::uint32_t residue = le32(wire_, 8);
      // A residue above the planned length would make the subtraction below wrap around. With 4096
      // bytes planned, a residue of 512 is reported as 3584 moved.
      if (residue > block_.transfer_length) return std::unexpected(error(K::ReplyParseFailure));
      if (residue != 0) {
        CommandStatusError e = error(K::IncompleteTransfer);
        e.moved = block_.transfer_length - residue;
        e.planned = block_.transfer_length;
        return std::unexpected(e);
      }
      return std::uint32_t{block_.transfer_length - residue};
    }
    case Kind::Reset: return std::monostate{};
  }
  return std::unexpected(error(K::ReplyParseFailure));
}

Operation read_flash_info_command() {
  CommandBlock block{.tag = next_tag(), .transfer_length = 11, .flags = kFlagDataIn, .lun = 0, .cdb_length = 6,
                     .opcode = kOpcodeFlashInfo};
  return Operation(Operation::Kind::FlashInfo, block, {}, {});
}

// The code travels as the subcode, and with length 0 there is no data stage.
Operation reset_device_command(std::uint8_t code) {
  CommandBlock block{.tag = next_tag(), .transfer_length = 0, .flags = 0, .lun = 0, .cdb_length = 6,
                     .opcode = kOpcodeReset, .subcode = code};
  return Operation(Operation::Kind::Reset, block, {}, {});
}

// The operation keeps only a span, so the buffer must outlive it; the same holds for the bytes of
// write_lba_command.
Operation read_lba_command(std::uint32_t first_sector, std::span<std::uint8_t> buffer) {
  return Operation(Operation::Kind::ReadSectors,
                   sector_block(kOpcodeReadSectors, kFlagDataIn, first_sector, buffer.size()), buffer, {});
}

Operation write_lba_command(std::uint32_t first_sector, std::span<const std::uint8_t> bytes) {
  return Operation(Operation::Kind::WriteSectors, sector_block(kOpcodeWriteSectors, 0, first_sector, bytes.size()),
                   {}, bytes);
}

}  // namespace rockchip_usb
