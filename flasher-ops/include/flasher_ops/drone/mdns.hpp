// Looking up a ".local" host's IPv4 addresses by multicast DNS on this computer's networks:
// one query per local IPv4 interface address, all at once, each waiting for one answer. The
// lookup never fails; it only finds fewer or no addresses.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

namespace flasher_ops::drone {

using Ipv4 = std::array<std::uint8_t, 4>;

inline constexpr std::chrono::milliseconds kMdnsAnswerWait{1500};
inline constexpr std::size_t kMdnsReceiveBuffer = 1500;

// The query datagram (ID 0, flags 0, one A/IN question with the unicast-response bit clear),
// or nothing when the host is not a valid DNS name.
std::optional<std::vector<std::uint8_t>> build_mdns_query(std::string_view host);

// The addresses of the A records for `host` (its labels compared one by one, ASCII case
// ignored) in the answer and additional sections, in record order; nothing for an unreadable
// message or one that is not a response.
std::vector<Ipv4> parse_mdns_answer(std::span<const std::uint8_t> datagram, std::string_view host);

// Loopback (127/8) and link-local (169.254/16) addresses are never asked.
bool mdns_interface_usable(const Ipv4& address);

// One query out of one interface, then datagrams read within `wait` until one from port 5353
// answers for `host`; the others are passed over. Runs on a
// strand (or a single-threaded run time): its timer and its receive share the socket.
asio::awaitable<std::vector<Ipv4>> query_mdns_on_interface(Ipv4 address, std::vector<std::uint8_t> query,
                                                           std::string host, std::chrono::milliseconds wait);

// All usable interfaces at once; the answers in interface order, repeats included.
asio::awaitable<std::vector<Ipv4>> resolve_mdns_host(std::string host, std::chrono::milliseconds wait);

std::string ipv4_text(const Ipv4& address);

}  // namespace flasher_ops::drone
