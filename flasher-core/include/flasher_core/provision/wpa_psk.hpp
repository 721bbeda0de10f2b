// The WiFi pre-shared key that goes onto a card instead of the passphrase.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace flasher_core::provision {

// PBKDF2-HMAC-SHA1(passphrase, ssid, 4096 rounds, 32 bytes) as 64 lower-case hex digits:
// the IEEE 802.11i passphrase mapping. Lengths are not checked; any lengths are derived.
std::string derive_wpa_psk(std::string_view ssid, std::string_view passphrase);

// Absent for an empty password (an open network); a password of exactly 64 hex digits is taken
// as the key itself, in lower case; anything else is derived.
std::optional<std::string> wpa_psk_for(std::string_view ssid, std::string_view password);

}  // namespace flasher_core::provision
