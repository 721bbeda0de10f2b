// summarize_provision: the six-field description of a record for the flash telemetry event.
#include "flasher_core/provision/summary.hpp"

#include <cstdint>

#include "platform_utf8/utf8.hpp"

namespace flasher_core::provision {

// Reduces a record to short labels and yes/no flags, so none of the operator's own texts, such as
// keys, passwords or network names, enter the summary. The blank test it uses ignores surrounding
// white space and is shared with the code that writes the card files.
bool is_blank(std::string_view text) { return platform::utf8::trim_white_space(text).empty(); }

ProvisionSummary summarize_provision(const ProvisionConfig& config) {
  ProvisionSummary s;
  if (!config.tailscale) s.remote = "off";
  else s.remote = is_blank(config.tailscale->control_server) ? "tailscale" : "headscale";

  if (!config.access) {
    s.ssh = "image-default";
  } else {
    switch (config.access->ssh) {
      case SshMode::KeyOnly: s.ssh = "key"; break;
      case SshMode::Password: s.ssh = "password"; break;
      case SshMode::Disabled: s.ssh = "disabled"; break;
    }
  }
  s.init_format = std::string(to_string(config.init_format));
  s.wifi = config.wifi.has_value();
  s.hostname = config.hostname && !is_blank(*config.hostname);

  if (const auto& e = config.encryption) {
    // An empty list has to start as false, since the loop would find no incomplete server in it.
    bool servers_complete = !e->tang_servers.empty();
    for (const TangServer& server : e->tang_servers) {
      if (is_blank(server.url) || is_blank(server.adv)) servers_complete = false;
    }
    s.encryption = servers_complete && !is_blank(e->recovery_key) && e->threshold >= 1 &&
                   e->threshold <= e->tang_servers.size();
  }
  return s;
}

}  // namespace flasher_core::provision
