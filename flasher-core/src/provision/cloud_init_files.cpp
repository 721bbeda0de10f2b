// cloud-init's user-data, network-config and meta-data for the root of the boot partition.
//
// Every operator value also loses U+2028 and U+2029 here: YAML reads them as line breaks, so a
// value holding one could close its scalar and add a top-level key (bootcmd runs as root).
#include <string>

#include "first_boot_values.hpp"
#include "flasher_core/provision/first_boot.hpp"
#include "flasher_core/provision/text_helpers.hpp"

namespace flasher_core::provision {
namespace {

// Turns one config into cloud-init files by placing derived values into YAML text. yaml_safe has
// to run before any rendering, because some values go into block scalars unquoted. user_data
// gathers top-level keys, write_files entries and runcmd entries in separate strings and joins
// them at the end, so a section header appears only when it has entries. user-data and
// network-config are left out when there is nothing to put in them.
constexpr std::string_view kCleanupCommand =
    "  - [ sh, -c, \"rm -f /boot/firmware/network-config /var/lib/cloud/instance/user-data.txt "
    "/var/lib/cloud/instances/*/user-data.txt 2>/dev/null; printf '#cloud-config\\\\n' > "
    "/boot/firmware/user-data; true\" ]\n";

FirstBootValues yaml_safe(FirstBootValues v) {
  const auto clean = [](std::optional<std::string>& text) {
    if (text) text = strip_yaml_line_breaks(*text);
  };
  clean(v.hostname);
  clean(v.key);
  clean(v.password);
  if (v.wifi) {
    v.wifi->ssid = strip_yaml_line_breaks(v.wifi->ssid);
    v.wifi->country = strip_yaml_line_breaks(v.wifi->country);
  }
  if (v.tailscale) {
    v.tailscale->control_server = strip_yaml_line_breaks(v.tailscale->control_server);
    v.tailscale->auth_key = strip_yaml_line_breaks(v.tailscale->auth_key);
    // A key made up only of the stripped characters is empty by now; dropping the whole setting
    // keeps an empty key file from being written.
    if (v.tailscale->auth_key.empty()) v.tailscale.reset();
  }
  return v;
}

std::string user_data(const FirstBootValues& v) {
  std::string head;
  if (v.hostname) {
    head += "hostname: " + *v.hostname + "\n";
    head += "preserve_hostname: false\n";
    head += "manage_etc_hosts: localhost\n";
  }
  // A password takes precedence over a key for ssh_pwauth: with both set, password login stays on
  // and the key is still installed below.
  if (v.password) {
    head += "ssh_pwauth: true\n";
    head += "chpasswd:\n";
    head += "  expire: false\n";
    head += "  users:\n";
    head += "    - {name: pi, password: " + quote_double(*v.password) + ", type: text}\n";
  } else if (v.key) {
    head += "ssh_pwauth: false\n";
  }

  std::string files;
  if (v.key) {
    files += "  - path: /root/.velmora-authorized-key\n";
    files += "    permissions: '0600'\n";
    files += "    content: |\n";
    // The six spaces keep the key inside the block scalar opened by the line before; with less
    // indentation it would be parsed as YAML.
    files += "      " + *v.key + "\n";
    files += "  - path: /root/velmora-install-key.sh\n";
    files += "    permissions: '0700'\n";
    files += "    content: |\n";
    files += indent_block_lines("#!/bin/sh\n" + std::string(key_install_script()));
  }
  if (v.tailscale) {
    files += "  - path: /var/lib/velmorad/tailscale.json\n";
    files += "    permissions: '0644'\n";
    files += "    content: |\n";
    files += "      {\"loginServer\":" + quote_double(v.tailscale->control_server) + "}\n";
    files += "  - path: /var/lib/velmorad/tailscale.authkey\n";
    files += "    permissions: '0600'\n";
    files += "    content: |\n";
    files += "      " + v.tailscale->auth_key + "\n";
  }

  std::string commands;
  // runcmd entries run in the order listed, after write_files has put the script in place, so the
  // cleanup must stay last.
  if (v.key) commands += "  - [ sh, /root/velmora-install-key.sh ]\n";
  if (v.ssh_off) {
    commands +=
        "  - [ sh, -c, \"systemctl disable --now ssh.socket ssh.service 2>/dev/null; true\" ]\n";
  }
  // Needed only when a secret or the network file was written. It deletes the cached copies and
  // leaves a bare header in user-data. The newline escape passes through three layers: four
  // backslashes in C++ become two in YAML and one for printf.
  if (v.wifi || v.password || v.tailscale) commands += kCleanupCommand;

  // An empty result tells render_cloud_init_files to leave user-data out, so a file with just the
  // header is never produced.
  if (head.empty() && files.empty() && commands.empty()) return {};
  std::string out = "#cloud-config\n" + head;
  if (!files.empty()) out += "write_files:\n" + files;
  if (!commands.empty()) out += "runcmd:\n" + commands;
  return out;
}

std::string network_config(const DerivedWifi& wifi) {
  std::string s = "version: 2\n";
  s += "wifis:\n";
  s += "  wlan0:\n";
  s += "    dhcp4: true\n";
  s += "    optional: true\n";
  s += "    regulatory-domain: \"" + escape_double_quoted(wifi.country) + "\"\n";
  s += "    access-points:\n";
  const std::string ssid = "\"" + escape_double_quoted(wifi.ssid) + "\"";
  if (wifi.psk) {
    s += "      " + ssid + ":\n";
    s += "        password: \"" + *wifi.psk + "\"\n";
  } else {
    // Without a psk the network still needs a mapping as its value, so an empty one is written.
    s += "      " + ssid + ": {}\n";
  }
  return s;
}

}  // namespace

CloudInitFiles render_cloud_init_files(const ProvisionConfig& config) {
  const FirstBootValues v = yaml_safe(derive_first_boot_values(config));
  CloudInitFiles result;
  if (std::string data = user_data(v); !data.empty()) {
    result.files.push_back(BootFile{"user-data", std::move(data)});
  }
  if (v.wifi) result.files.push_back(BootFile{"network-config", network_config(*v.wifi)});
  // Added even when nothing else is, since cloud-init's NoCloud source expects meta-data beside
  // user-data; empty contents are enough.
  result.files.push_back(BootFile{"meta-data", ""});
  return result;
}

}  // namespace flasher_core::provision
