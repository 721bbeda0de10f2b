// The SSH key helpers.
#include "flasher_ops/validation/ssh_keys.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform_utf8/utf8.hpp"
#include "platform_files/read_regular_file.hpp"
#include "platform_base64/base64.hpp"

namespace flasher_ops::validation {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(std::string_view text) { return std::string(platform::utf8::trim_white_space(text)); }

// Text counts as valid if replacing invalid sequences leaves it unchanged, so a U+FFFD that was
// properly encoded in the input still passes.
bool valid_utf8(std::string_view text) { return platform::utf8::replace_invalid_sequences(text) == text; }

// TooLarge is kept apart from Io because read_public_key words the two differently.
enum class ReadFault { None, Io, TooLarge };

// The text is filled only when fault is None, and error only when it is Io, so look at fault
// first.
struct KeyText {
  std::string text;
  ReadFault fault = ReadFault::None;
  std::string error;
};

// Reads a regular file of at most the limit. The file is opened without blocking (a FIFO
// would otherwise wait for a writer) and judged by the opened descriptor, so a swap of the
// path after the first look does not get past the test.
KeyText read_limited(const std::filesystem::path& path) {
  KeyText result;
  auto io_fault = [&](std::string error) {
    result.fault = ReadFault::Io;
    result.error = std::move(error);
    return result;
  };
  struct stat info {};
  // stat follows symbolic links, so a key file that is a link to a regular file is accepted.
  if (::stat(path.c_str(), &info) != 0) return io_fault(std::strerror(errno));
  if (S_ISDIR(info.st_mode)) return io_fault(std::strerror(EISDIR));
  if (!S_ISREG(info.st_mode)) return io_fault("not a regular file");
  if (static_cast<std::uint64_t>(info.st_size) > max_public_key_bytes) {
    result.fault = ReadFault::TooLarge;
    return result;
  }
  // The limit is passed again because the file may have grown since the size was taken above.
  auto read = platform::files::read_regular_file(path, max_public_key_bytes);
  if (!read) return io_fault(std::move(read.error()));
  if (read->too_large) {
    result.fault = ReadFault::TooLarge;
    return result;
  }
  if (!valid_utf8(read->bytes)) return io_fault("stream did not contain valid UTF-8");
  result.text = std::move(read->bytes);
  return result;
}

// A variable that is set but empty counts as unset, so the search moves on to the next name.
std::optional<std::filesystem::path> key_home() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::filesystem::path(value);
  }
  return std::nullopt;
}

// "id_ed25519.pub" and "a.b.pub" count; ".pub" alone does not (a leading dot starts no
// extension); the comparison is exact.
bool has_pub_extension(const std::string& name) {
  auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "pub") == 0;
}

}  // namespace

nlohmann::ordered_json to_json(const SshKeyFile& key) {
  nlohmann::ordered_json json;
  json["label"] = key.label;
  json["contents"] = key.contents;
  return json;
}

nlohmann::ordered_json to_json(const SshKeyIdentity& identity) {
  nlohmann::ordered_json json;
  json["algorithm"] = identity.algorithm;
  json["comment"] = identity.comment;
  json["fingerprint"] = identity.fingerprint;
  return json;
}

// Works on a best-effort basis: no home, no .ssh directory or an unreadable file leads to fewer
// keys, never to an error message. Files that are blank after trimming are left out too.
std::vector<SshKeyFile> detect_ssh_keys() {
  std::vector<SshKeyFile> keys;
  auto home = key_home();
  if (!home) return keys;
  std::error_code ec;
  std::filesystem::directory_iterator entries(*home / ".ssh", ec);
  if (ec) return keys;
  // increment(ec) reports an error instead of throwing it. Such an error ends the walk, and the
  // keys gathered so far are kept.
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!has_pub_extension(name)) continue;
    auto read = read_limited(it->path());
    if (read.fault != ReadFault::None) continue;
    std::string contents = trim(read.text);
    if (contents.empty()) continue;
    // The label can end up in JSON through to_json, and nlohmann's default dump throws on invalid
    // UTF-8, while a file name may hold any bytes.
    keys.push_back({platform::utf8::replace_invalid_sequences(name), std::move(contents)});
  }
  // Directory order is unspecified, so sorting gives a stable list. The comparison is by bytes:
  // "Z.pub" comes before "a.pub".
  std::ranges::sort(keys, [](const SshKeyFile& a, const SshKeyFile& b) { return a.label < b.label; });
  return keys;
}

// Unlike detect_ssh_keys, this reports why a file was refused. A file holding only white space
// succeeds with an empty string.
platform::Result<std::string> read_public_key(const std::filesystem::path& path) {
  auto read = read_limited(path);
  switch (read.fault) {
    case ReadFault::TooLarge:
      return platform::fail("That file is too large to be an SSH public key.");
    case ReadFault::Io:
      return platform::fail("Cannot read key file", read.error);
    case ReadFault::None:
      break;
  }
  return trim(read.text);
}

// Splits the line into algorithm, base64 blob and comment. For "ssh-ed25519 <blob> me laptop" the
// comment is "me laptop". Fewer than two words, or a blob that does not decode or is empty, gives
// no identity.
std::optional<SshKeyIdentity> identify_public_key(std::string_view key) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < key.size()) {
    while (pos < key.size() && is_space(key[pos])) ++pos;
    std::size_t end = pos;
    while (end < key.size() && !is_space(key[end])) ++end;
    // After trailing white space both positions stand at the end of the text, and this test keeps
    // an empty word from being added.
    if (end > pos) words.push_back(key.substr(pos, end - pos));
    pos = end;
  }
  if (words.size() < 2) return std::nullopt;
  auto blob = platform::base64::decode(words[1]);
  if (!blob || blob->empty()) return std::nullopt;
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(blob->data(), blob->size(), digest);
  SshKeyIdentity identity;
  identity.algorithm = std::string(words[0]);
  for (std::size_t i = 2; i < words.size(); ++i) {
    // The words are joined again with single spaces, so a run of spaces inside the comment shrinks
    // to one.
    if (i > 2) identity.comment += ' ';
    identity.comment += words[i];
  }
  // This is the form ssh-keygen prints: the SHA-256 of the decoded blob in base64 without padding,
  // 43 characters for the 32 bytes.
  identity.fingerprint = "SHA256:" + platform::base64::encode_unpadded(std::span<const std::uint8_t>(digest));
  return identity;
}

}  // namespace flasher_ops::validation
