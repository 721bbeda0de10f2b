// Little-endian field access for on-disk structures (partition tables, FAT volumes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

// Reads and writes unsigned integers byte by byte, lowest byte first, so neither the host's byte
// order nor alignment matters. Nothing here checks bounds: the whole field starting at `at` must
// lie inside the span.
inline std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

inline std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

inline std::uint64_t le64(std::span<const std::uint8_t> b, std::size_t at) {
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return static_cast<std::uint64_t>(le32(b, at)) |
         (static_cast<std::uint64_t>(le32(b, at + 4)) << 32);
}

// The low 16 bits of `v`.
inline void put_le16(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// 0x11223344 is stored as 44 33 22 11.
inline void put_le32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  put_le16(b, at, v);
  put_le16(b, at + 2, v >> 16);
}

}  // namespace platform
