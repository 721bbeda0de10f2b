// The tailscale client's status and preferences documents, read with the strict reader in its
// lenient mode: unknown members skipped, listed ones checked for type and repetition.
#include "flasher_ops/tailnet/cli_status.hpp"

#include <map>

#include "platform_json/read.hpp"
#include <platform_core/try.hpp>

namespace flasher_ops::tailnet {
namespace {

using namespace platform::json;

// An array is a positional record to read_record; the client's documents are objects only.
ReadStatus read_object(const Value& value, std::string_view name, std::initializer_list<Field> fields) {
  if (!value.is_object()) return invalid_type(value, "a map");
  return read_record(value, name, fields);
}

Read<CliTailnet> read_tailnet(const Value& value) {
  CliTailnet tailnet;
  TRY(read_object(value, "CliTailnet",
                          {defaulted("Name", tailnet.name), defaulted("MagicDNSSuffix", tailnet.magic_dns_suffix)}));
  return tailnet;
}

// Reduces the object to its DNSName. An object without that member still yields an empty string,
// which read_status can tell apart from an absent Self.
Read<std::string> read_self_dns_name(const Value& value) {
  std::string dns_name;
  TRY(read_object(value, "CliSelf", {defaulted("DNSName", dns_name)}));
  return dns_name;
}

// One ill-typed listed member fails the peer, and through read_peers the whole status; peers are
// not skipped one by one.
Read<CliPeer> read_peer(const Value& value) {
  CliPeer peer;
  auto ips = [](const Value& v) { return read_list<std::string>(v, read_string); };
  TRY(read_object(value, "CliPeer",
                          {defaulted("DNSName", peer.dns_name), defaulted("HostName", peer.host_name),
                           defaulted("OS", peer.os), defaulted("Online", peer.online),
                           defaulted("TailscaleIPs", peer.tailscale_ips, ips)}));
  return peer;
}

// The member names are ignored, but one given twice counts once, with its later value.
Read<std::vector<CliPeer>> read_peers(const Value& value) {
  if (!value.is_object()) return invalid_type(value, "a map");
  std::vector<CliPeer> peers;
  std::map<std::string, std::size_t, std::less<>> index;
  for (const auto& [name, member] : value.as_object()) {
    // Each entry is read before its name is looked up, so an ill-formed one fails the document
    // even if a later entry of that name would have replaced it.
    auto peer = TRY(read_peer(member));
    // The map holds each name's position in peers, and peers.size() is the slot a new name is
    // about to take. For names a, b, a the third entry finds 0 and overwrites that slot, leaving
    // two peers in first-seen order.
    auto [at, inserted] = index.try_emplace(name, peers.size());
    if (inserted) {
      peers.push_back(std::move(peer));
    } else {
      peers[at->second] = std::move(peer);
    }
  }
  return peers;
}

// Current tailnet and Self are optional, so their absence stays visible to the caller, while a
// missing BackendState or Peer leaves the field at its initial value.
Read<CliStatus> read_status(const Value& value) {
  CliStatus status;
  TRY(read_object(value, "CliStatus",
                          {defaulted("BackendState", status.backend_state),
                           optional("CurrentTailnet", status.current_tailnet, read_tailnet),
                           optional("Self", status.self_dns_name, read_self_dns_name),
                           defaulted("Peer", status.peers, read_peers)}));
  return status;
}

Read<Prefs> read_prefs_value(const Value& value) {
  Prefs prefs;
  TRY(read_object(value, "Prefs", {defaulted("ControlURL", prefs.control_url)}));
  return prefs;
}

// Keeping repeated keys is what lets read_peers see both entries of a name given twice and choose
// the later one.
constexpr ParseOptions lenient{.duplicates = DuplicateKeys::Keep};

}  // namespace

// Text that is not JSON and JSON of the wrong shape both end as nullopt; the reader's error
// message is dropped.
std::optional<CliStatus> read_cli_status(std::string_view text) {
  auto status = read_text(text, read_status, lenient);
  if (!status) return std::nullopt;
  return std::move(*status);
}

// Works like read_cli_status. Since ControlURL is defaulted, an object without it still gives a
// Prefs value, not nullopt.
std::optional<Prefs> read_prefs(std::string_view text) {
  auto prefs = read_text(text, read_prefs_value, lenient);
  if (!prefs) return std::nullopt;
  return std::move(*prefs);
}

}  // namespace flasher_ops::tailnet
