// GUIDs are stored with their first three groups little-endian.
#include "platform_partition/guid.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform_utf8/hex_digit.hpp"

namespace platform::partition {
namespace {

// Text position of each on-disk byte: groups 1-3 are byte-swapped, 4-5 are in order.
constexpr std::array<int, 16> text_order = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

}  // namespace

// Keeps the bytes in disk order; the swapping of groups happens only when text is read or written.
Guid Guid::from_disk(std::span<const std::uint8_t, 16> raw) {
  Guid guid;
  std::copy(raw.begin(), raw.end(), guid.bytes.begin());
  return guid;
}

std::optional<Guid> Guid::parse(std::string_view text) {
  // 32 digits and 4 dashes make 36 characters, which also keeps digit / 2 below 16 in the loop.
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> in_text_order{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = platform::utf8::hex_digit_value(text[i]);
    if (v < 0) return std::nullopt;
    // Two digits fill one byte, high half first: "EB" stores 0x0E, then 0xEB.
    in_text_order[digit / 2] = static_cast<std::uint8_t>((in_text_order[digit / 2] << 4) | v);
    ++digit;
  }
  Guid guid;
  for (std::size_t i = 0; i < 16; ++i) {
    // For text starting "EBD0A0A2", bytes[0] takes text byte 3, which is A2, and bytes[3] takes
    // EB.
    guid.bytes[i] = in_text_order[static_cast<std::size_t>(text_order[i])];
  }
  return guid;
}

std::string Guid::to_string() const {
  std::array<std::uint8_t, 16> t{};
  // The table only swaps positions in pairs, so it is its own inverse and serves both directions;
  // parsing this output gives the same GUID again.
  for (std::size_t i = 0; i < 16; ++i) t[static_cast<std::size_t>(text_order[i])] = bytes[i];
  return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-"
                     "{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9], t[10], t[11],
                     t[12], t[13], t[14], t[15]);
}

bool Guid::is_zero() const {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace platform::partition
