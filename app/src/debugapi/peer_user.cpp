// Looking up the owner of a connection's far end in the kernel's socket tables.
#include "debugapi/peer_user.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string_view>

#include <fmt/format.h>

namespace velmora_flasher::debugapi {
namespace {

// The table's own spelling of an address: each 32-bit word as the kernel stores it (network
// order) printed as a native integer in hex, then ":" and the port in hex.
std::string table_key(const std::uint32_t* words, std::size_t count, int port) {
  std::string key;
  for (std::size_t i = 0; i < count; ++i) key += fmt::format("{:08X}", words[i]);
  return key + fmt::format(":{:04X}", port);
}

struct Keys {
  std::string v4_peer, v4_local;  // for /proc/net/tcp (empty: not an IPv4 address)
  std::string v6_peer, v6_local;  // for /proc/net/tcp6
};

// The keys of one endpoint in both tables: an IPv4 address also appears v4-mapped in tcp6.
bool endpoint_keys(const TcpEndpoint& endpoint, std::string& v4, std::string& v6) {
  in_addr v4_address{};
  in6_addr v6_address{};
  if (::inet_pton(AF_INET, endpoint.address.c_str(), &v4_address) == 1) {
    const std::uint32_t word = v4_address.s_addr;
    v4 = table_key(&word, 1, endpoint.port);
    std::array<std::uint32_t, 4> mapped{0, 0, htonl(0xFFFF), word};
    v6 = table_key(mapped.data(), mapped.size(), endpoint.port);
    return true;
  }
  if (::inet_pton(AF_INET6, endpoint.address.c_str(), &v6_address) == 1) {
    std::array<std::uint32_t, 4> words{};
    std::memcpy(words.data(), &v6_address, sizeof v6_address);
    v6 = table_key(words.data(), words.size(), endpoint.port);
    return true;
  }
  return false;
}

// Columns: sl, local_address, rem_address, st, tx:rx, tr:when, retrnsmt, uid, ...
std::optional<uid_t> find_in_table(const std::filesystem::path& table, const std::string& local_key,
                                   const std::string& remote_key) {
  if (local_key.empty()) return std::nullopt;
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::string_view rest = line;
    std::array<std::string_view, 8> columns{};
    std::size_t found = 0;
    while (found < columns.size()) {
      const auto start = rest.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const auto end = rest.find(' ');
      columns[found++] = rest.substr(0, end);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end);
    }
    if (found < columns.size() || columns[1] != local_key || columns[2] != remote_key) continue;
    uid_t uid = 0;
    const auto [end, error] = std::from_chars(columns[7].data(), columns[7].data() + columns[7].size(), uid);
    if (error != std::errc() || end != columns[7].data() + columns[7].size()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> connection_peer_uid(const TcpEndpoint& peer, const TcpEndpoint& local,
                                         const std::filesystem::path& proc_net) {
  Keys keys;
  if (!endpoint_keys(peer, keys.v4_peer, keys.v6_peer) || !endpoint_keys(local, keys.v4_local, keys.v6_local)) {
    return std::nullopt;
  }
  // Only an IPv4 pair can be in the IPv4 table.
  if (!keys.v4_peer.empty() && !keys.v4_local.empty()) {
    if (auto uid = find_in_table(proc_net / "tcp", keys.v4_peer, keys.v4_local)) return uid;
  }
  return find_in_table(proc_net / "tcp6", keys.v6_peer, keys.v6_local);
}

bool peer_user_allowed(std::optional<uid_t> peer) { return peer && (*peer == 0 || *peer == ::geteuid()); }

}  // namespace velmora_flasher::debugapi
