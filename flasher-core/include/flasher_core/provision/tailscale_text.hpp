// The Tailscale entry as it may go onto a card.
#pragma once

#include <optional>

#include "flasher_core/provision/records.hpp"

namespace flasher_core::provision {

// Both texts with control characters removed (not trimmed); absent when the auth key is then
// empty. An empty control server is kept: it means the hosted service.
std::optional<TailscaleConfig> clean_tailscale_config(const TailscaleConfig& config);

}  // namespace flasher_core::provision
