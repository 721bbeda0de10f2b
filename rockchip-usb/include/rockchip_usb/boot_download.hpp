// Sending one loader entry to a board in maskrom: vendor control transfers of at most 4096
// bytes, the entry followed by its CRC-16, so that every entry ends with a transfer shorter
// than 4096 bytes (which tells the boot ROM the entry is complete).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "rockchip_usb/operation.hpp"

namespace rockchip_usb {

inline constexpr std::size_t kBootChunkSize = 4096;
inline constexpr std::uint8_t kBootRequestType = 0x40;  // vendor, host to device, device
inline constexpr std::uint8_t kBootRequest = 0x0C;

// CRC-16/IBM-3740 (polynomial 0x1021, initial 0xFFFF, no reflection, no final XOR).
std::uint16_t crc16_ibm3740(std::uint16_t crc, std::span<const std::uint8_t> bytes);

struct BootDownload {
  enum class Phase { Chunks, FinalZero, Done };
  std::span<const std::uint8_t> entry;  // the caller keeps the bytes alive
  std::uint16_t code = 0;
  std::size_t position = 0;
  std::uint16_t crc = 0xFFFF;
  std::array<std::uint8_t, kBootChunkSize> chunk{};
  Phase phase = Phase::Chunks;
};

BootDownload boot_download_start(std::span<const std::uint8_t> entry, std::uint16_t code);

// The next control transfer (its data points into the download's chunk buffer, valid until
// the next call), or Finished once everything is sent.
OperationStep boot_download_next_transfer(BootDownload& download);

}  // namespace rockchip_usb
