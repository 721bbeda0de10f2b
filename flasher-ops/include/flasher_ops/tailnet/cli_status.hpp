// What is read of the tailscale client's JSON output: the status ("status --json") and the
// preferences ("debug prefs"). Members not listed are ignored and absent ones take defaults;
// a listed member of another type, or given twice, makes the whole document unreadable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flasher_ops::tailnet {

struct CliTailnet {
  std::string name;              // Name
  std::string magic_dns_suffix;  // MagicDNSSuffix
};

struct CliPeer {
  std::string dns_name;                   // DNSName
  std::string host_name;                  // HostName
  std::string os;                         // OS
  bool online = false;                    // Online
  std::vector<std::string> tailscale_ips;  // TailscaleIPs
};

struct CliStatus {
  std::string backend_state;                  // BackendState
  std::optional<CliTailnet> current_tailnet;  // CurrentTailnet (null: none)
  std::optional<std::string> self_dns_name;   // Self.DNSName (Self null or absent: none)
  // The values of Peer in document order; of a name given twice only the later value.
  std::vector<CliPeer> peers;
};

struct Prefs {
  std::string control_url;  // ControlURL
};

// Nothing when the text is not one readable document (white space around it allowed).
std::optional<CliStatus> read_cli_status(std::string_view text);
std::optional<Prefs> read_prefs(std::string_view text);

}  // namespace flasher_ops::tailnet
