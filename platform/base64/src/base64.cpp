// Base64 encoding in three alphabets/paddings and the strict standard decoder.
#include "platform_base64/base64.hpp"

#include <array>

#include <fmt/format.h>

#include <platform_core/try.hpp>

namespace platform::base64 {
namespace {

// Turns bytes into Base64 text and back. The public encoders differ in the alphabet and padding
// flag they hand to one shared routine, and their string overloads first view the characters as
// bytes. Decoding looks characters up in a table built at compile time from the standard alphabet,
// and its order matters: scan the characters, check the padding, decode the full groups, then the
// partial one. The decoding loops index the table unchecked because the scan has already refused
// characters outside the alphabet.
constexpr std::string_view standard_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into the low 24 bits of n and reads them back as four 6-bit indexes, high bits
// first, so "foo" gives "Zm9v". The masks keep indexes within 0 to 63, so the alphabet must hold
// 64 characters.
std::string encode_with(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters. Unpadded text may
  // need fewer.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t k = 0;
  for (; k + 3 <= bytes.size(); k += 3) {
    std::uint32_t n = (std::uint32_t{bytes[k]} << 16) | (std::uint32_t{bytes[k + 1]} << 8) | bytes[k + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  std::size_t rest = bytes.size() - k;
  // One byte fills 8 of the 12 bits that two characters carry, and the low four stay zero: "f"
  // (0x66) gives indexes 25 and 32, "Zg". The decoder insists on those zero bits.
  if (rest == 1) {
    std::uint32_t n = std::uint32_t{bytes[k]} << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t{bytes[k]} << 16) | (std::uint32_t{bytes[k + 1]} << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// The span does not own the characters, so the string behind the view must outlive it.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Maps a byte to its index of 0 to 63, or to -1 outside the alphabet; "=" is -1 too, so the
// decoder tests for it before the lookup.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t k = 0; k < standard_alphabet.size(); ++k) {
    // Where char is signed, bytes from 0x80 up would be negative indexes without the cast.
    t[static_cast<unsigned char>(standard_alphabet[k])] = static_cast<std::int8_t>(k);
  }
  return t;
}
constexpr auto decode_table = make_table();

// A character as a message shows it: printable ASCII in quotes, anything else as its code.
std::string show(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x21 && u < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("0x{:02x}", u);
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  return encode_with(bytes, standard_alphabet, true);
}
std::string encode(std::string_view bytes) { return encode(as_bytes(bytes)); }
std::string encode_unpadded(std::span<const std::uint8_t> bytes) {
  return encode_with(bytes, standard_alphabet, false);
}
std::string encode_unpadded(std::string_view bytes) { return encode_unpadded(as_bytes(bytes)); }
std::string encode_url_unpadded(std::span<const std::uint8_t> bytes) {
  return encode_with(bytes, url_alphabet, false);
}
std::string encode_url_unpadded(std::string_view bytes) {
  return encode_url_unpadded(as_bytes(bytes));
}

Result<std::vector<std::uint8_t>> decode(std::string_view text) {
  // Characters first, so that a stray character is named even when the length is also wrong.
  std::size_t data_end = text.size();
  for (std::size_t k = 0; k < text.size(); ++k) {
    char c = text[k];
    // The first "=" ends the data; whatever follows is judged as padding below.
    if (c == '=') {
      data_end = k;
      break;
    }
    if (decode_table[static_cast<unsigned char>(c)] < 0) {
      return fail(fmt::format("invalid character {} at offset {}", show(c), k));
    }
  }
  std::size_t padding = text.size() - data_end;
  for (std::size_t k = data_end; k < text.size(); ++k) {
    if (text[k] != '=') {
      // Data after padding: the padding was not at the end.
      if (decode_table[static_cast<unsigned char>(text[k])] < 0) {
        return fail(fmt::format("invalid character {} at offset {}", show(text[k]), k));
      }
      return fail("invalid padding");
    }
  }
  // A final group of one character cannot carry a byte; two or three need their "=" padding.
  std::size_t rest = data_end % 4;
  if (rest == 1) return fail(fmt::format("invalid length {}", text.size()));
  // Two leftover characters need two "=" and three need one, so "Zg=" is refused with one where
  // two are expected.
  std::size_t expected_padding = rest == 0 ? 0 : 4 - rest;
  if (padding != expected_padding) return fail("invalid padding");

  std::vector<std::uint8_t> out;
  // The extra 2 covers the most that a partial group can add.
  out.reserve(data_end / 4 * 3 + 2);
  std::size_t k = 0;
  for (; k + 4 <= data_end; k += 4) {
    std::uint32_t n = 0;
    for (std::size_t d = 0; d < 4; ++d) {
      n = (n << 6) | static_cast<std::uint32_t>(decode_table[static_cast<unsigned char>(text[k + d])]);
    }
    // The casts keep the low 8 bits, so no masks are needed.
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  if (rest != 0) {
    std::uint32_t n = 0;
    for (std::size_t d = 0; d < rest; ++d) {
      n = (n << 6) | static_cast<std::uint32_t>(decode_table[static_cast<unsigned char>(text[k + d])]);
    }
    std::size_t last = k + rest - 1;
    if (rest == 2) {
      // 12 bits carry 8: the low 4 bits of the last character must be zero.
      if ((n & 0xF) != 0) {
        return fail(fmt::format("invalid last character {} at offset {}", show(text[last]), last));
      }
      // "Zg" gives n = 25 * 64 + 32 = 0x660, and dropping four bits leaves 0x66, "f". "Zh" gives
      // 0x661 and is refused above.
      out.push_back(static_cast<std::uint8_t>(n >> 4));
    } else {
      // 18 bits carry 16: the low 2 bits must be zero.
      if ((n & 0x3) != 0) {
        return fail(fmt::format("invalid last character {} at offset {}", show(text[last]), last));
      }
      out.push_back(static_cast<std::uint8_t>(n >> 10));
      out.push_back(static_cast<std::uint8_t>(n >> 2));
    }
  }
  return out;
}

// Hands on the error of decode unchanged. The bytes are copied by range, so zero bytes in the data
// survive.
Result<std::string> decode_to_string(std::string_view text) {
  auto bytes = TRY(decode(text));
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace platform::base64
