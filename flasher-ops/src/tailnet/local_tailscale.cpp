// The local Tailscale query: find the client, run "status --json" and then "debug prefs", and
// build the record. A run that outlives its limit is killed with its process group and reaped:
// the Devices page asks every few seconds, and a hung client must not pile up processes.
#include "flasher_ops/tailnet/local_tailscale.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "platform_process/run.hpp"

#ifndef VELMORA_TAILSCALE_HOSTED_DOMAIN
// Builds the local Tailscale record by running the command-line client twice, one run after the
// other. The status run decides whether the client counts as installed and supplies this machine's
// name, the tailnet and the peers; the prefs run adds only the control URL. A failed status run
// ends the query with the record as filled so far, while a failed prefs run just leaves the
// control URL empty. The to_json overloads turn the finished record into ordered JSON.
#define VELMORA_TAILSCALE_HOSTED_DOMAIN "tailscale.com"
#endif

// Every awaited call is first held in a named local: g++ 12 destroys temporaries of a
// co_await expression twice.
namespace flasher_ops::tailnet {
namespace {

// A status document lists every peer of the tailnet: a few KiB each.
constexpr std::size_t max_client_output = 8u << 20;

// Strips the whole run of trailing c, not just one: "box.." with '.' gives "box", and a text of
// nothing but c gives an empty string.
std::string without_trailing(std::string_view text, char c) {
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return std::string(text);
}

// Both late and finished prove that the program could be started, which is what the query needs to
// call the client installed.
enum class RunEnd { not_started, late, finished };

struct ClientRun {
  RunEnd end = RunEnd::not_started;
  std::string out;
};

asio::awaitable<ClientRun> run_client(std::string program, std::vector<std::string> args,
                                      std::chrono::milliseconds limit) {
  platform::process::Command command{.program = std::move(program), .args = std::move(args)};
  command.set_env = {{"TAILSCALE_BE_CLI", "1"}};
  command.time_limit = limit;
  command.max_output_bytes = max_client_output;
  auto waiting = platform::process::start_and_wait(std::move(command));
  auto outcome = co_await std::move(waiting);
  if (!outcome) co_return ClientRun{};
  // Output gathered before the limit is dropped here, so a cut-off document never reaches the
  // parsers.
  if (outcome->timed_out) co_return ClientRun{.end = RunEnd::late};
  co_return ClientRun{.end = RunEnd::finished, .out = std::move(outcome->out)};
}

}  // namespace

nlohmann::ordered_json to_json(const TailnetPeer& peer) {
  nlohmann::ordered_json json;
  json["hostName"] = peer.host_name;
  json["dnsName"] = peer.dns_name;
  json["os"] = peer.os;
  json["online"] = peer.online;
  json["ip"] = peer.ip;
  json["sameTailnet"] = peer.same_tailnet;
  return json;
}

nlohmann::ordered_json to_json(const LocalTailscale& status) {
  nlohmann::ordered_json json;
  json["installed"] = status.installed;
  json["running"] = status.running;
  json["name"] = status.name;
  json["tailnet"] = status.tailnet;
  json["magicDnsSuffix"] = status.magic_dns_suffix;
  json["controlUrl"] = status.control_url;
  json["selfHosted"] = status.self_hosted;
  nlohmann::ordered_json peers = nlohmann::ordered_json::array();
  for (const auto& peer : status.peers) peers.push_back(to_json(peer));
  json["peers"] = std::move(peers);
  return json;
}

std::string_view hosted_tailscale_domain() { return VELMORA_TAILSCALE_HOSTED_DOMAIN; }

std::vector<std::filesystem::path> default_tailscale_paths() {
  return {"/usr/bin/tailscale", "/usr/local/bin/tailscale", "/snap/bin/tailscale"};
}

std::string tailscale_cli_path(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& candidate : candidates) {
    struct stat info {};
    // The first existing path wins, so the order of the candidates is their priority. Only
    // existence is tested, not whether the file can be run.
    if (::stat(candidate.c_str(), &info) == 0) return candidate.string();
  }
  return "tailscale";
}

std::optional<TailnetPeer> tailnet_peer_from_cli(const CliPeer& peer, std::string_view magic_dns_suffix) {
  // A peer without a DNS name is left out of the list altogether.
  if (peer.dns_name.empty()) return std::nullopt;
  TailnetPeer out;
  out.dns_name = without_trailing(peer.dns_name, '.');
  out.host_name = peer.host_name;
  out.os = peer.os;
  out.online = peer.online;
  if (!peer.tailscale_ips.empty()) out.ip = peer.tailscale_ips.front();
  if (!magic_dns_suffix.empty()) {
    // The leading dot makes the match start at a label: with suffix "a.net", "box.a.net" matches
    // but "box.ba.net" does not. The name's own trailing dot must already be gone for this to
    // work.
    const std::string under = "." + std::string(magic_dns_suffix);
    out.same_tailnet = out.dns_name.ends_with(under);
  }
  return out;
}

asio::awaitable<LocalTailscale> query_local_tailscale() {
  TailscaleClient client;
  auto query = query_local_tailscale(std::move(client));
  co_return co_await std::move(query);
}

asio::awaitable<LocalTailscale> query_local_tailscale(TailscaleClient client) {
  const std::string program = tailscale_cli_path(client.candidates);
  std::vector<std::string> status_args{"status", "--json"};
  auto status_running = run_client(program, std::move(status_args), client.run_limit);
  const auto status_run = co_await std::move(status_running);
  LocalTailscale result;
  if (status_run.end == RunEnd::not_started) co_return result;
  // Set before the late check: a client that hangs is installed, though nothing more is known of
  // it.
  result.installed = true;
  if (status_run.end == RunEnd::late) co_return result;
  auto status = read_cli_status(status_run.out);
  if (!status) co_return result;

  std::vector<std::string> prefs_args{"debug", "prefs"};
  auto prefs_running = run_client(program, std::move(prefs_args), client.run_limit);
  const auto prefs_run = co_await std::move(prefs_running);
  if (prefs_run.end == RunEnd::finished) {
    if (auto prefs = read_prefs(prefs_run.out)) result.control_url = without_trailing(prefs->control_url, '/');
  }

  // Without a current tailnet the suffix is empty, and no peer is then marked as being in the same
  // tailnet.
  const std::string suffix = status->current_tailnet ? status->current_tailnet->magic_dns_suffix : std::string();
  for (const auto& cli_peer : status->peers) {
    if (auto peer = tailnet_peer_from_cli(cli_peer, suffix)) result.peers.push_back(std::move(*peer));
  }
  // Online peers come first, each group ordered by DNS name; equal names keep the client's order.
  std::ranges::stable_sort(result.peers, [](const TailnetPeer& a, const TailnetPeer& b) {
    if (a.online != b.online) return a.online;
    return a.dns_name < b.dns_name;
  });
  // An unknown control URL does not count as self-hosted. With the default domain, a URL
  // containing "tailscale.com" gives false and any other non-empty one gives true.
  result.self_hosted = !result.control_url.empty() &&
                       result.control_url.find(hosted_tailscale_domain()) == std::string::npos;
  // Other backend states leave this false, yet the peers and names are still filled in.
  result.running = status->backend_state == "Running";
  if (status->self_dns_name) result.name = without_trailing(*status->self_dns_name, '.');
  if (status->current_tailnet) {
    result.tailnet = status->current_tailnet->name;
    result.magic_dns_suffix = status->current_tailnet->magic_dns_suffix;
  }
  co_return result;
}

}  // namespace flasher_ops::tailnet
