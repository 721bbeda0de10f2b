// Helpers for the operator's SSH public key: the keys in ~/.ssh, a key file picked by path,
// and the description of a key by algorithm, comment and SHA-256 fingerprint. Only regular
// files are read, and never more than 64 KiB of one: a FIFO or a device named *.pub must not
// hang the window or fill memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform_core/result.hpp"

namespace flasher_ops::validation {

inline constexpr std::size_t max_public_key_bytes = 65536;

struct SshKeyFile {
  std::string label;
  std::string contents;
  bool operator==(const SshKeyFile&) const = default;
};

struct SshKeyIdentity {
  std::string algorithm;
  std::string comment;
  std::string fingerprint;  // "SHA256:" + unpadded base64 of the blob's digest
  bool operator==(const SshKeyIdentity&) const = default;
};

nlohmann::ordered_json to_json(const SshKeyFile& key);
nlohmann::ordered_json to_json(const SshKeyIdentity& identity);

// The *.pub files of ~/.ssh (HOME, else USERPROFILE) with their trimmed text, by label in
// byte order. Never fails: what cannot be read is left out.
std::vector<SshKeyFile> detect_ssh_keys();

// The trimmed text of a key file, or "Cannot read key file: {}" / "That file is too large to
// be an SSH public key.".
platform::Result<std::string> read_public_key(const std::filesystem::path& path);

// Nothing when the text is not a readable public key ("<algorithm> <base64> [comment...]").
std::optional<SshKeyIdentity> identify_public_key(std::string_view key);

}  // namespace flasher_ops::validation
