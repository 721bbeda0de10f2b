// minisign's formats over libsodium's Ed25519 and BLAKE2b.
#include "platform_webview/minisign.hpp"

#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <platform_core/try.hpp>

namespace platform::webview::minisign {
namespace {

// The function-local static runs sodium_init once, even with several threads calling, and keeps
// the answer. sodium_init returns 0 on first success and 1 when already initialised, so only a
// negative value is a failure. from_base64 and check_key_id call this before anything else reaches
// libsodium.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Line ends are stripped only at the back; the front loses just spaces and tabs. A string of
// nothing but blanks becomes empty.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return std::string(s);
}

// Decodes standard padded base64, skipping line breaks inside the text so that wrapped input
// works.
platform::Result<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  if (!sodium_ready()) return platform::fail("The crypto library could not start");
  std::string clean = trim(text);
  // Decoded data is shorter than its base64 text, so the text's length is always enough room; the
  // resize below cuts it to the real length.
  std::vector<std::uint8_t> out(clean.size());
  std::size_t len = 0;
  const char* end = nullptr;
  // When an end pointer is passed, libsodium stops at the first foreign character and still
  // reports success. Comparing `end` with the end of the text is what rejects trailing rubbish.
  if (sodium_base642bin(out.data(), out.size(), clean.data(), clean.size(), "\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != clean.data() + clean.size()) {
    return platform::fail("not valid base64");
  }
  out.resize(len);
  return out;
}

// Splits at '\n' and drops one '\r' per line. Empty lines in the middle are kept, because the
// parsers address lines by index; those at the end are dropped. "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // `<=` lets the pass at start == size happen, where the line is empty and end equals size, so
  // nothing is pushed. The step to end + 1 then ends the loop.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() || end < text.size()) lines.push_back(line);
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The global signature covers the 64 signature bytes followed directly by the trusted comment's
// text. The comment is returned only once that holds. Both verify functions call this last, after
// the data's own signature has matched.
platform::Result<std::string> check_global(const PublicKey& key, const Signature& sig) {
  std::vector<std::uint8_t> signed_comment(sig.signature.begin(), sig.signature.end());
  signed_comment.insert(signed_comment.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), signed_comment.data(),
                                  signed_comment.size(), key.key.data()) != 0) {
    return platform::fail("The signature's trusted comment has been altered");
  }
  return sig.trusted_comment;
}

// Runs first in both verify functions: it starts libsodium for the direct calls that follow, and
// lets a wrong key be reported as such instead of as a mismatch. The id only selects the message;
// the proof is the signature check itself.
platform::Status check_key_id(const PublicKey& key, const Signature& sig) {
  if (!sodium_ready()) return platform::fail("The crypto library could not start");
  if (key.key_id != sig.key_id) return platform::fail("The file was signed with a different key");
  return {};
}

}  // namespace

// Accepts the two-line key file or the bare base64 line alone. The comment line is skipped only if
// a second line follows it.
platform::Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.empty()) return platform::fail("The public key is empty");
  std::string key_line = lines.size() >= 2 && lines[0].starts_with("untrusted comment:") ? lines[1] : lines[0];
  auto bytes = from_base64(key_line);
  // The 42 bytes are 2 for the algorithm "Ed", 8 for the key id and 32 for the Ed25519 key. The
  // size test must come before the indexing and the copies below, which rely on it.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return platform::fail("The public key is not a minisign Ed25519 key");
  }
  PublicKey key;
  std::copy(bytes->begin() + 2, bytes->begin() + 10, key.key_id.begin());
  std::copy(bytes->begin() + 10, bytes->end(), key.key.begin());
  return key;
}

// For a setting that holds the whole key file, comment line included, encoded once more as base64.
// The key line inside is still base64, so parse_public_key decodes a second time.
platform::Result<PublicKey> parse_public_key_base64(std::string_view base64_of_file) {
  auto file = from_base64(base64_of_file);
  if (!file) return platform::fail("The public key setting is not base64 text");
  return parse_public_key(std::string(file->begin(), file->end()));
}

platform::Result<Signature> parse_signature(std::string_view text) {
  std::string source(text);
  if (!trim(source).starts_with("untrusted comment:")) {
    auto decoded = from_base64(source);
    if (!decoded) return platform::fail("The signature is not a minisign signature");
    source.assign(decoded->begin(), decoded->end());
  }
  auto lines = lines_of(source);
  // The trailing space belongs to the prefix, so the text cut out below is exactly what was
  // signed. One byte more or less would make check_global fail.
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(kTrusted)) {
    return platform::fail("The signature is not a minisign signature");
  }
  auto sig = from_base64(lines[1]);
  // 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the signature. The second letter is
  // examined separately below.
  if (!sig || sig->size() != 74 || (*sig)[0] != 'E') {
    return platform::fail("The signature is not a minisign Ed25519 signature");
  }
  Signature out;
  // "Ed" signs the data itself, "ED" signs its 64-byte BLAKE2b hash. The verify functions branch
  // on this flag.
  if ((*sig)[1] == 'd') {
    out.prehashed = false;
  } else if ((*sig)[1] == 'D') {
    out.prehashed = true;
  } else {
    return platform::fail("The signature uses an unknown minisign algorithm");
  }
  std::copy(sig->begin() + 2, sig->begin() + 10, out.key_id.begin());
  std::copy(sig->begin() + 10, sig->end(), out.signature.begin());
  out.trusted_comment = lines[2].substr(kTrusted.size());
  auto global = from_base64(lines[3]);
  if (!global || global->size() != 64) return platform::fail("The signature's trusted comment is not signed");
  std::copy(global->begin(), global->end(), out.global_signature.begin());
  return out;
}

platform::Result<std::string> verify_bytes(const PublicKey& key, const Signature& sig,
                                           std::span<const std::uint8_t> data) {
  TRY(check_key_id(key, sig));
  int rc;
  if (sig.prehashed) {
    // BYTES_MAX is 64, the hash length minisign signs. A shorter BLAKE2b output is a different
    // hash, not a prefix of this one, so the length must stay the same here and in verify_file.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (rc != 0) return platform::fail("The signature does not match the file");
  return check_global(key, sig);
}

platform::Result<std::string> verify_file(const PublicKey& key, const Signature& sig,
                                          const std::string& path) {
  TRY(check_key_id(key, sig));
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::fail("Failed to read the file to verify: " + path);
  // A signature over the data itself needs the whole message at once, so the file is loaded into
  // memory. Prehashed files are instead read in 1 MiB pieces.
  if (!sig.prehashed) {
    std::vector<std::uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return verify_bytes(key, sig, all);
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> buffer(1 << 20);
  // The last read usually comes up short and sets the fail bit, yet its bytes still count, hence
  // gcount. A 2.5 MiB file gives two full blocks and one of 524288 bytes, then the loop ends.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    auto got = in.gcount();
    if (got > 0) {
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                static_cast<unsigned long long>(got));
    }
  }
  // End of file also ends the loop, so only `bad()` tells a real read error apart from it.
  if (in.bad()) return platform::fail("Failed to read the file to verify: " + path);
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  if (crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data()) != 0) {
    return platform::fail("The signature does not match the file");
  }
  return check_global(key, sig);
}

}  // namespace platform::webview::minisign
