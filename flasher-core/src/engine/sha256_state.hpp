// An incremental SHA-256 over OpenSSL's EVP interface, owned for the length of one call.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <span>

namespace flasher_core::engine {

// Hashes the spans given to update, in call order, as one message, so how the data is cut into
// chunks does not change the digest. Call finish once, after the last update. The constructor
// throws std::bad_alloc if the context cannot be created or initialised.
class Sha256State {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256State() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  }
  void update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
  }
  Digest finish() {
    Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length);
    return digest;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

}  // namespace flasher_core::engine
