// Multicast DNS lookups of ".local" hosts. The query goes out from a socket bound to the
// interface's own address and a port of the system's choosing, without joining the group:
// responders answer such a one-shot query by unicast to that port.
#include "flasher_ops/drone/mdns.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "flasher_ops/gather/gather.hpp"
#include "platform_dns/message.hpp"
#include "platform_net/interfaces.hpp"
#include <platform_utf8/ascii_case.hpp>

namespace flasher_ops::drone {
namespace {

constexpr Ipv4 kGroup{224, 0, 0, 251};
constexpr unsigned short kPort = 5353;

constexpr std::uint16_t kResponseFlag = 0x8000;  // QR

using platform::utf8::ascii_iequals;

// Label by label: a label that holds dots ("velmora-01.local" as one label) is another name
// than the labels velmora-01 and local.
bool same_name(const platform::dns::Name& a, const platform::dns::Name& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!ascii_iequals(a[i], b[i])) return false;
  }
  return true;
}

in_addr to_in_addr(const Ipv4& address) {
  in_addr out{};
  std::memcpy(&out.s_addr, address.data(), 4);
  return out;
}

// Created closed on exec and non-blocking, with its multicast interface set and bound to the
// interface address, then handed to the run time. Each failing step closes the socket.
asio::error_code open_mdns_socket(asio::ip::udp::socket& socket, const Ipv4& address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return asio::error_code(errno, asio::system_category());
  auto fail = [fd] {
    const int code = errno;
    ::close(fd);
    return asio::error_code(code, asio::system_category());
  };
  const in_addr interface = to_in_addr(address);
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0) return fail();
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = interface;
  local.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return fail();
  asio::error_code error;
  socket.assign(asio::ip::udp::v4(), fd, error);
  if (error) ::close(fd);
  return error;
}

}  // namespace

std::string ipv4_text(const Ipv4& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

bool mdns_interface_usable(const Ipv4& address) {
  if (address[0] == 127) return false;
  if (address[0] == 169 && address[1] == 254) return false;
  return true;
}

std::optional<std::vector<std::uint8_t>> build_mdns_query(std::string_view host) {
  auto labels = platform::dns::split_labels(host);
  std::size_t sum = 0;
  for (const auto& label : labels) {
    if (label.size() > 63) return std::nullopt;
    sum += label.size() + 1;
  }
  // With its closing zero the name would pass the 255 bytes a name may have.
  if (sum >= 255) return std::nullopt;
  platform::dns::Message query;
  query.questions.push_back({std::move(labels), platform::dns::type::a, platform::dns::class_in});
  auto bytes = platform::dns::write_message(query);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::vector<Ipv4> parse_mdns_answer(std::span<const std::uint8_t> datagram, std::string_view host) {
  std::vector<Ipv4> found;
  auto message = platform::dns::read_message(datagram);
  if (!message) return found;
  // Only a response answers: a query (another computer asking) names hosts too.
  if ((message->flags & kResponseFlag) == 0) return found;
  const auto wanted = platform::dns::split_labels(host);
  for (const auto* section : {&message->answers, &message->additionals}) {
    for (const auto& record : *section) {
      if (record.type != platform::dns::type::a || record.data.size() != 4) continue;
      if (!same_name(record.name, wanted)) continue;
      found.push_back({record.data[0], record.data[1], record.data[2], record.data[3]});
    }
  }
  return found;
}

asio::awaitable<std::vector<Ipv4>> query_mdns_on_interface(Ipv4 address, std::vector<std::uint8_t> query,
                                                           std::string host, std::chrono::milliseconds wait) {
  // Every awaited operation and every returned value is a named local first: g++ 12 destroys
  // some temporaries of co_await and co_return expressions twice.
  const std::vector<Ipv4> nothing;
  auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<asio::ip::udp::socket>(executor);
  if (open_mdns_socket(*socket, address)) co_return nothing;
  auto token = asio::experimental::as_tuple(asio::use_awaitable);

  const asio::ip::udp::endpoint group(asio::ip::address_v4(kGroup), kPort);
  auto outgoing = asio::buffer(query);
  auto sending = socket->async_send_to(outgoing, group, token);
  auto [send_error, sent] = co_await std::move(sending);
  if (send_error) {
    asio::error_code ignored;
    socket->close(ignored);
    co_return nothing;
  }

  // The wait counts from the start of the first receive and covers every datagram read. The
  // caller runs this on a strand of its own, so the timer's handler never races the receive;
  // it may still run after the socket was closed (an answer and the expiry queued together),
  // which the non-throwing cancel shrugs off.
  auto expired = std::make_shared<bool>(false);
  asio::steady_timer timer(executor, wait);
  timer.async_wait([socket, expired](asio::error_code error) {
    if (error) return;
    *expired = true;
    asio::error_code ignored;
    socket->cancel(ignored);
  });
  auto received = std::make_shared<std::array<std::uint8_t, kMdnsReceiveBuffer>>();
  std::vector<Ipv4> found;
  // Datagrams that are not a responder's answer for this host (queries, other names, other
  // ports, junk) are passed over until the time is up.
  while (!*expired) {
    received->fill(0);
    auto incoming = asio::buffer(*received);
    asio::ip::udp::endpoint sender;
    auto receiving = socket->async_receive_from(incoming, sender, token);
    auto [receive_error, length] = co_await std::move(receiving);
    if (receive_error) break;
    if (sender.port() != kPort) continue;
    const std::span<const std::uint8_t> datagram(received->data(), length);
    found = parse_mdns_answer(datagram, host);
    if (!found.empty()) break;
  }
  timer.cancel();
  asio::error_code ignored;
  socket->close(ignored);
  co_return found;
}

asio::awaitable<std::vector<Ipv4>> resolve_mdns_host(std::string host, std::chrono::milliseconds wait) {
  std::vector<Ipv4> found;
  auto query = build_mdns_query(host);
  if (!query) co_return found;
  auto listed = platform::net::list_ipv4_addresses();
  if (!listed) co_return found;
  std::vector<asio::awaitable<std::vector<Ipv4>>> queries;
  for (const auto& entry : *listed) {
    if (!mdns_interface_usable(entry.ipv4)) continue;
    queries.push_back(query_mdns_on_interface(entry.ipv4, *query, host, wait));
  }
  auto all = gather::gather(std::move(queries));
  auto answers = co_await std::move(all);
  for (auto& answer : answers) {
    if (answer) found.insert(found.end(), answer->begin(), answer->end());
  }
  co_return found;
}

}  // namespace flasher_ops::drone
