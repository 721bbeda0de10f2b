// Verification of minisign signatures (Ed25519), both the plain form ("Ed": the signature
// covers the file) and the pre-hashed form ("ED": it covers the file's BLAKE2b-512 hash). The
// key id must match and the trusted comment must carry a valid global signature.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform_core/result.hpp"

namespace platform::webview::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// A public-key file's text (comment line and key line), or the key line alone.
platform::Result<PublicKey> parse_public_key(std::string_view text);
// The same, base64-encoded once more, as the application configuration carries it.
platform::Result<PublicKey> parse_public_key_base64(std::string_view base64_of_file);
// A .minisig file's text (four lines), or that text base64-encoded.
platform::Result<Signature> parse_signature(std::string_view text);

// Checks `signature` over the file at `path` (read in chunks; only the plain form needs the
// whole file in memory). Returns the trusted comment on success.
platform::Result<std::string> verify_file(const PublicKey& key, const Signature& signature,
                                          const std::string& path);
platform::Result<std::string> verify_bytes(const PublicKey& key, const Signature& signature,
                                           std::span<const std::uint8_t> data);

}  // namespace platform::webview::minisign
