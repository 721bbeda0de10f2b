// Byte order of the wire formats: the signature and the tag's four bytes as the device echoes
// them, the lengths little-endian, the sector address and count big-endian.
#include "rockchip_usb/command_block.hpp"

#include "byte_order.hpp"
#include "platform_core/little_endian.hpp"

namespace rockchip_usb {

using byte_order::be32;
using byte_order::put_be32;
using platform::le32;
using platform::put_le32;

// Lays command and status blocks out as bytes and reads command blocks back, at fixed offsets. The
// encoder and decoder must agree on each offset, since a field moved in one only would be misread
// by the other. The tag is handled big-endian on both sides, so it survives the round trip
// unchanged.
std::size_t command_block_to_bytes(const CommandBlock& block, std::span<std::uint8_t, kCommandBlockSize> out) {
  std::uint8_t* p = out.data();
  p[0] = 'U';
  p[1] = 'S';
  p[2] = 'B';
  p[3] = 'C';
  put_be32(p + 4, block.tag);
  put_le32(out, 8, block.transfer_length);
  p[12] = block.flags;
  p[13] = block.lun;
  p[14] = block.cdb_length;
  p[15] = block.opcode;
  p[16] = block.subcode;
  put_be32(p + 17, block.address);
  p[21] = 0;
  // The sector count is split high byte first: 300 is 0x012C and goes out as 0x01, 0x2C.
  p[22] = static_cast<std::uint8_t>(block.length >> 8);
  p[23] = static_cast<std::uint8_t>(block.length);
  return kCommandBlockSize;
}

// The signature and byte 21 are not looked at, so a caller that needs them checked does so itself.
CommandBlock command_block_from_bytes(std::span<const std::uint8_t, kCommandBlockSize> bytes) {
  const std::uint8_t* p = bytes.data();
  CommandBlock block;
  block.tag = be32(p + 4);
  block.transfer_length = le32(bytes, 8);
  block.flags = p[12];
  block.lun = p[13];
  block.cdb_length = p[14];
  block.opcode = p[15];
  block.subcode = p[16];
  block.address = be32(p + 17);
  block.length = static_cast<std::uint16_t>((std::uint16_t{p[22]} << 8) | p[23]);
  return block;
}

std::array<std::uint8_t, kStatusBlockSize> status_block_bytes(std::uint32_t tag, std::uint32_t residue,
                                                              std::uint8_t status) {
  std::array<std::uint8_t, kStatusBlockSize> out{'U', 'S', 'B', 'S'};
  put_be32(out.data() + 4, tag);
  put_le32(out, 8, residue);
  out[12] = status;
  return out;
}

}  // namespace rockchip_usb
