// What this computer's own tailscale client knows: installed or not, connected or not, its
// name, tailnet and control server, and the other devices of the tailnet. Learnt by running
// the client ("status --json", then "debug prefs"); the query never fails, every problem shows
// as a value of the record.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "flasher_ops/tailnet/cli_status.hpp"

namespace flasher_ops::tailnet {

// One other device of the tailnet.
struct TailnetPeer {
  std::string host_name;     // hostName: as the client reports it
  std::string dns_name;      // dnsName: without trailing dots
  std::string os;            // os: as reported, letter case included
  bool online = false;       // online
  std::string ip;            // ip: the first Tailscale address, or empty
  bool same_tailnet = false;  // sameTailnet: the name lies under the tailnet's MagicDNS suffix

  bool operator==(const TailnetPeer&) const = default;
};

struct LocalTailscale {
  bool installed = false;         // the client could be started
  bool running = false;           // its backend state is "Running"
  std::string name;               // this computer's DNS name, without trailing dots
  std::string tailnet;            // the current tailnet's name
  std::string magic_dns_suffix;   // magicDnsSuffix
  std::string control_url;        // controlUrl: without trailing slashes
  bool self_hosted = false;       // selfHosted: the control server is not the hosted service
  std::vector<TailnetPeer> peers;  // online first, then by dnsName

  bool operator==(const LocalTailscale&) const = default;
};

// {"hostName":…,"dnsName":…,"os":…,"online":…,"ip":…,"sameTailnet":…}
nlohmann::ordered_json to_json(const TailnetPeer& peer);
// {"installed":…,"running":…,"name":…,"tailnet":…,"magicDnsSuffix":…,"controlUrl":…,
//  "selfHosted":…,"peers":[…]}
nlohmann::ordered_json to_json(const LocalTailscale& status);

// The domain of the hosted Tailscale service (a build setting): a control URL containing it is
// not self-hosted.
std::string_view hosted_tailscale_domain();

// Where the client is looked for, in order, before the search path.
std::vector<std::filesystem::path> default_tailscale_paths();

// How the client is found and run.
struct TailscaleClient {
  std::vector<std::filesystem::path> candidates = default_tailscale_paths();
  // Per run; a run still going then is killed with everything it started, and reaped.
  std::chrono::milliseconds run_limit = std::chrono::seconds(3);
};

// The first candidate whose metadata can be read (links followed), else the bare name
// "tailscale" for the search path.
std::string tailscale_cli_path(const std::vector<std::filesystem::path>& candidates = default_tailscale_paths());

// Nothing for a peer without a DNS name.
std::optional<TailnetPeer> tailnet_peer_from_cli(const CliPeer& peer, std::string_view magic_dns_suffix);

// Runs the client afresh on every call; at most two runs, one after the other.
asio::awaitable<LocalTailscale> query_local_tailscale();
asio::awaitable<LocalTailscale> query_local_tailscale(TailscaleClient client);

}  // namespace flasher_ops::tailnet
