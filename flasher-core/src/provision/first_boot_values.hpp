// The values both first-boot formats take from a record, cleaned once, and the rule for when
// a record asks for nothing at first boot.
#pragma once

#include <optional>
#include <string>

#include "flasher_core/provision/records.hpp"

namespace flasher_core::provision {

struct DerivedWifi {
  std::string ssid;                // control characters removed
  std::string country;             // control characters removed
  std::optional<std::string> psk;  // absent for an open network
};

struct FirstBootValues {
  std::optional<std::string> hostname;  // only when it passes the host-label rule
  std::optional<DerivedWifi> wifi;
  std::optional<TailscaleConfig> tailscale;  // cleaned; absent without an auth key
  std::optional<std::string> key;            // key-only access with a usable key
  std::optional<std::string> password;       // password access with a usable password
  bool ssh_off = false;
};

FirstBootValues derive_first_boot_values(const ProvisionConfig& config);

// True when the record has nothing for the drone's first boot (judged on the raw texts).
bool nothing_to_write(const ProvisionConfig& config);

}  // namespace flasher_core::provision
