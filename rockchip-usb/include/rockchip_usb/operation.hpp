// One Rockusb command in flight as a pure state machine: next_step yields the USB steps (send
// the command block, the data stage, receive the status) and finally the checked result. It
// does no I/O itself; drive_operation runs the steps over a board's endpoints.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <variant>

#include "rockchip_usb/command_block.hpp"
#include "rockchip_usb/errors.hpp"

namespace rockchip_usb {

// The 11 reply bytes of the flash-info command.
struct FlashInfo {
  std::array<std::uint8_t, 11> bytes{};
  // Size of the board's storage in 512-byte sectors.
  std::uint32_t sectors() const;
  std::uint64_t size_bytes() const { return std::uint64_t{sectors()} * kSectorSize; }
};

// The result of a finished operation: nothing (reset), the flash info, or the bytes moved by
// a sector command.
using OperationValue = std::variant<std::monostate, FlashInfo, std::uint32_t>;
using OperationResult = std::expected<OperationValue, CommandStatusError>;

struct WriteBulk {
  std::span<const std::uint8_t> bytes;
};
struct ReadBulk {
  std::span<std::uint8_t> buffer;  // its length is the number of bytes wanted
};
struct WriteControl {
  std::uint8_t request_type = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::span<const std::uint8_t> data;
};
struct Finished {
  OperationResult result;
};
using OperationStep = std::variant<WriteBulk, ReadBulk, WriteControl, Finished>;

class Operation {
 public:
  enum class Kind { FlashInfo, ReadSectors, WriteSectors, Reset };
  enum class Phase { Command, Data, Status, Check, Done };

  // The command's kind, block and data; the caller's buffer must outlive the operation.
  Operation(Kind kind, CommandBlock block, std::span<std::uint8_t> in, std::span<const std::uint8_t> out);
  // Copying would leave the data spans pointing into the copied-from buffer.
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  OperationStep next_step();
  // How many bytes the last WriteBulk or ReadBulk really moved. A caller that does not tell
  // is taken to have moved everything asked for.
  void transferred(std::size_t bytes);

  const CommandBlock& block() const { return block_; }
  Kind kind() const { return kind_; }
  Phase phase() const { return phase_; }

 private:
  OperationResult check() const;

  Kind kind_;
  CommandBlock block_;
  std::array<std::uint8_t, 16> own_{};
  std::span<std::uint8_t> in_;
  std::span<const std::uint8_t> out_;
  std::array<std::uint8_t, kCommandBlockSize> wire_{};
  Phase phase_ = Phase::Command;
  Phase last_yielded_ = Phase::Command;
  std::size_t data_moved_ = 0;
  std::size_t status_received_ = kStatusBlockSize;
};

// The four commands. Every one draws a fresh random tag.
Operation read_flash_info_command();
Operation reset_device_command(std::uint8_t code);
// `buffer` and `bytes` hold a whole number of sectors, at most 65535 of them: anything else is
// a programming error (the board I/O only passes whole sectors, at most 128).
Operation read_lba_command(std::uint32_t first_sector, std::span<std::uint8_t> buffer);
Operation write_lba_command(std::uint32_t first_sector, std::span<const std::uint8_t> bytes);

// Free-function form of Operation::next_step.
inline OperationStep next_step(Operation& operation) { return operation.next_step(); }

// Reset codes.
inline constexpr std::uint8_t kResetRestart = 0;
inline constexpr std::uint8_t kResetToMaskrom = 3;

}  // namespace rockchip_usb
