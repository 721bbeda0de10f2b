// The Rockusb wire formats: the 31-byte command block sent on the bulk OUT endpoint and the
// 13-byte status block that ends every command on the bulk IN endpoint.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace rockchip_usb {

inline constexpr std::size_t kCommandBlockSize = 31;
inline constexpr std::size_t kStatusBlockSize = 13;
inline constexpr std::size_t kSectorSize = 512;

inline constexpr std::uint8_t kFlagDataIn = 0x80;

inline constexpr std::uint8_t kOpcodeFlashInfo = 0x1A;
inline constexpr std::uint8_t kOpcodeReadSectors = 0x14;
inline constexpr std::uint8_t kOpcodeWriteSectors = 0x15;
inline constexpr std::uint8_t kOpcodeReset = 0xFF;

struct CommandBlock {
  std::uint32_t tag = 0;
  std::uint32_t transfer_length = 0;
  std::uint8_t flags = 0;
  std::uint8_t lun = 0;
  std::uint8_t cdb_length = 0;
  std::uint8_t opcode = 0;
  std::uint8_t subcode = 0;
  std::uint32_t address = 0;
  std::uint16_t length = 0;
  bool operator==(const CommandBlock&) const = default;
};

// Writes bytes 0-23 of the wire layout into `out` and returns 31; bytes 24-30 are left as
// they are (the operation's wire area is zero-filled when it is made).
std::size_t command_block_to_bytes(const CommandBlock& block, std::span<std::uint8_t, kCommandBlockSize> out);

// The command block as a device reads it back; the board model of the tests uses it.
CommandBlock command_block_from_bytes(std::span<const std::uint8_t, kCommandBlockSize> bytes);

// A status block as the device sends it.
std::array<std::uint8_t, kStatusBlockSize> status_block_bytes(std::uint32_t tag, std::uint32_t residue,
                                                              std::uint8_t status);

}  // namespace rockchip_usb
