// Cleaning of the Tailscale entry for card texts.
#include "flasher_core/provision/tailscale_text.hpp"

#include "flasher_core/provision/text_helpers.hpp"

namespace flasher_core::provision {

std::optional<TailscaleConfig> clean_tailscale_config(const TailscaleConfig& config) {
  TailscaleConfig cleaned{strip_control_chars(config.control_server),
                          strip_control_chars(config.auth_key)};
  if (cleaned.auth_key.empty()) return std::nullopt;
  return cleaned;
}

}  // namespace flasher_core::provision
