// WPA pre-shared keys through OpenSSL's PBKDF2-HMAC-SHA1.
#include "flasher_core/provision/wpa_psk.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "flasher_core/provision/text_helpers.hpp"
#include "platform_utf8/ascii_case.hpp"
#include "platform_utf8/hex_digit.hpp"

namespace flasher_core::provision {
namespace {

constexpr int kIterations = 4096;
constexpr std::size_t kKeyBytes = 32;

}  // namespace

std::string derive_wpa_psk(std::string_view ssid, std::string_view passphrase) {
  std::array<std::uint8_t, kKeyBytes> key{};
  // OpenSSL only fails here on allocation failure; a card must never carry a wrong key, so
  // that is fatal rather than silently written as zeros.
  if (PKCS5_PBKDF2_HMAC_SHA1(passphrase.data(), static_cast<int>(passphrase.size()),
                             reinterpret_cast<const unsigned char*>(ssid.data()),
                             static_cast<int>(ssid.size()), kIterations,
                             static_cast<int>(key.size()), key.data()) != 1) {
    std::abort();
  }
  return hex_lower(std::span<const std::uint8_t>(key));
}

std::optional<std::string> wpa_psk_for(std::string_view ssid, std::string_view password) {
  if (password.empty()) return std::nullopt;
  bool all_hex = password.size() == 64;
  for (std::size_t i = 0; all_hex && i < password.size(); ++i) {
    all_hex = platform::utf8::hex_digit_value(password[i]) >= 0;
  }
  if (all_hex) return platform::utf8::ascii_lower(password);
  return derive_wpa_psk(ssid, password);
}

}  // namespace flasher_core::provision
