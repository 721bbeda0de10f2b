// An incremental SHA-256 over OpenSSL's EVP interface: the image writer's digest of what it
// wrote and read back, and the download's running hash, which it restarts when a server sends
// the whole image again.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>

namespace flasher_core::engine {

class Sha256State {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256State() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  }
  // Starts over, as if newly made; also what makes a finished state usable again.
  void reset() { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(std::span<const std::uint8_t> bytes) { update(bytes.data(), bytes.size()); }
  void update(const void* data, std::size_t size) {
    if (size != 0) EVP_DigestUpdate(ctx_.get(), data, size);
  }
  Digest finish() {
    Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length);
    return digest;
  }
  // 64 lower-case hex digits.
  std::string finish_hex() {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const std::uint8_t byte : finish()) {
      hex += digits[byte >> 4];
      hex += digits[byte & 0x0F];
    }
    return hex;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

}  // namespace flasher_core::engine
