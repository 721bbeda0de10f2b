// Base64 of RFC 4648. The standard decoder is strict: one line, every character from the
// alphabet, canonical "=" padding and zero surplus bits, so that one byte string has exactly
// one accepted text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform_core/result.hpp"

namespace platform::base64 {

// Standard alphabet with "=" padding.
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);
// Standard alphabet without padding (fingerprints such as "SHA256:...").
std::string encode_unpadded(std::span<const std::uint8_t> bytes);
std::string encode_unpadded(std::string_view bytes);
// URL-safe alphabet ("-" and "_") without padding.
std::string encode_url_unpadded(std::span<const std::uint8_t> bytes);
std::string encode_url_unpadded(std::string_view bytes);

// Strict standard decoding. Reasons: "invalid character '-' at offset 3",
// "invalid length 5", "invalid last character 'B' at offset 5", "invalid padding".
Result<std::vector<std::uint8_t>> decode(std::string_view text);
// The same, as a byte string.
Result<std::string> decode_to_string(std::string_view text);

}  // namespace platform::base64
