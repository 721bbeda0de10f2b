// Which local user owns the other end of a loopback TCP connection. The kernel lists every
// TCP socket of this network namespace, with its owner, in /proc/net/tcp (and /proc/net/tcp6
// for IPv6 sockets, whose IPv4 connections show v4-mapped addresses).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora_flasher::debugapi {

struct TcpEndpoint {
  std::string address;  // numeric, as inet_ntop writes it ("127.0.0.1", "::1")
  int port = 0;
};

// The owner of the socket whose local end is `peer` and whose remote end is `local` (this
// process's end of the connection); none when no such socket is listed or an address is not
// numeric. `proc_net` is normally /proc/net.
std::optional<uid_t> connection_peer_uid(const TcpEndpoint& peer, const TcpEndpoint& local,
                                         const std::filesystem::path& proc_net = "/proc/net");

// The debug API answers only programs of the user who runs the application, and root's.
bool peer_user_allowed(std::optional<uid_t> peer);

}  // namespace velmora_flasher::debugapi
