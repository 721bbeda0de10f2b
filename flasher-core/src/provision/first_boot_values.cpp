// Derived first-boot values shared by the first-run script and the cloud-init files.
#include "first_boot_values.hpp"

#include "flasher_core/provision/tailscale_text.hpp"
#include "flasher_core/provision/summary.hpp"
#include "flasher_core/provision/text_helpers.hpp"
#include "flasher_core/provision/wpa_psk.hpp"

namespace flasher_core::provision {

// Turns a record into the cleaned values both first-boot formats print, and decides from the raw
// texts whether there is anything to print at all. Callers ask nothing_to_write first and derive
// values afterwards. The two functions share the host-label rule, so a change to it affects both.
FirstBootValues derive_first_boot_values(const ProvisionConfig& config) {
  FirstBootValues values;
  if (config.hostname && is_host_label(*config.hostname)) values.hostname = *config.hostname;
  if (config.wifi) {
    values.wifi = DerivedWifi{strip_control_chars(config.wifi->ssid),
                              strip_control_chars(config.wifi->country),
                              wpa_psk_for(config.wifi->ssid, config.wifi->password)};
  }
  if (config.tailscale) values.tailscale = clean_tailscale_config(*config.tailscale);
  if (config.access) {
    // Only the field that belongs to the chosen mode is taken over: a password left in a KeyOnly
    // record is ignored, and at most one of key, password and ssh_off gets set.
    switch (config.access->ssh) {
      case SshMode::KeyOnly:
        values.key = clean_optional_text(config.access->authorized_key);
        break;
      case SshMode::Password:
        values.password = clean_optional_text(config.access->password);
        break;
      case SshMode::Disabled:
        values.ssh_off = true;
        break;
    }
  }
  return values;
}

bool nothing_to_write(const ProvisionConfig& config) {
  // A name that fails the label rule counts as absent, so a record holding only "My_Host" writes
  // nothing.
  const bool hostname = config.hostname && is_host_label(*config.hostname);
  if (hostname || config.wifi || config.tailscale) return false;
  if (!config.access) return true;
  const auto blank = [](const std::optional<std::string>& text) { return !text || is_blank(*text); };
  switch (config.access->ssh) {
    case SshMode::KeyOnly:
      return blank(config.access->authorized_key);
    case SshMode::Password:
      return blank(config.access->password);
    // Turning SSH off is work in itself and needs no accompanying text.
    case SshMode::Disabled:
      return false;
  }
  return false;
}

}  // namespace flasher_core::provision
