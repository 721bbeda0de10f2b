// The short description of a provisioning record that the flash telemetry event carries.
#pragma once

#include <string>
#include <string_view>

#include "flasher_core/provision/records.hpp"

namespace flasher_core::provision {

struct ProvisionSummary {
  std::string remote;       // "off", "tailscale" or "headscale"
  std::string ssh;          // "image-default", "key", "password" or "disabled"
  std::string init_format;  // "cloud-init" or "first-run"
  bool wifi = false;        // a WiFi network is given
  bool hostname = false;    // a non-blank host name is given
  bool encryption = false;  // the encryption settings are complete and consistent
  bool operator==(const ProvisionSummary&) const = default;
};

ProvisionSummary summarize_provision(const ProvisionConfig& config);

// Whether the text is empty after removing Unicode White_Space from both ends.
bool is_blank(std::string_view text);

}  // namespace flasher_core::provision
