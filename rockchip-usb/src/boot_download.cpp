// The boot download's chunking. A 4095-byte tail is padded with one zero byte (counted in the
// CRC) so that the CRC goes alone in the next transfer; a 4094-byte tail fills the transfer
// with the CRC and is followed by a single zero byte, keeping the short final transfer.
#include "rockchip_usb/boot_download.hpp"

#include <algorithm>

namespace rockchip_usb {

std::uint16_t crc16_ibm3740(std::uint16_t crc, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t byte : bytes) {
    crc ^= static_cast<std::uint16_t>(byte) << 8;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

BootDownload boot_download_start(std::span<const std::uint8_t> entry, std::uint16_t code) {
  BootDownload download;
  download.entry = entry;
  download.code = code;
  return download;
}

OperationStep boot_download_next_transfer(BootDownload& d) {
  auto transfer = [&](std::size_t size) {
    return WriteControl{kBootRequestType, kBootRequest, 0, d.code, std::span<const std::uint8_t>(d.chunk).first(size)};
  };
  switch (d.phase) {
    case BootDownload::Phase::Chunks: {
      const std::size_t n = std::min(d.entry.size() - d.position, kBootChunkSize);
      std::copy_n(d.entry.begin() + static_cast<std::ptrdiff_t>(d.position), n, d.chunk.begin());
      d.position += n;
      if (n == kBootChunkSize) {
        d.crc = crc16_ibm3740(d.crc, d.chunk);
        return transfer(kBootChunkSize);
      }
      if (n == kBootChunkSize - 1) {
        d.chunk[kBootChunkSize - 1] = 0;
        d.crc = crc16_ibm3740(d.crc, d.chunk);
        return transfer(kBootChunkSize);
      }
      d.crc = crc16_ibm3740(d.crc, std::span<const std::uint8_t>(d.chunk).first(n));
      d.chunk[n] = static_cast<std::uint8_t>(d.crc >> 8);
      d.chunk[n + 1] = static_cast<std::uint8_t>(d.crc);
      d.phase = n + 2 == kBootChunkSize ? BootDownload::Phase::FinalZero : BootDownload::Phase::Done;
      return transfer(n + 2);
    }
    case BootDownload::Phase::FinalZero:
      d.chunk[0] = 0;
      d.phase = BootDownload::Phase::Done;
      return transfer(1);
    case BootDownload::Phase::Done: break;
  }
  return Finished{OperationValue{}};
}

}  // namespace rockchip_usb
