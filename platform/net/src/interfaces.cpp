// Interface addresses through getifaddrs.
#include "platform_net/interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace platform::net {

// Walks the linked list from `getifaddrs` and copies out name and address of the IPv4 entries, so
// the result outlives the system's list.
platform::Result<std::vector<InterfaceAddress>> list_ipv4_addresses() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) {
    return platform::fail(fmt::format("Failed to list network interfaces: {}", std::strerror(errno)));
  }
  // Frees the list on every way out, including an exception while the vector grows.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
  std::vector<InterfaceAddress> out;
  for (ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address is listed with a null pointer, so that test comes first.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    InterfaceAddress address;
    address.interface = entry->ifa_name ? entry->ifa_name : "";
    std::memcpy(address.ipv4.data(), &in->sin_addr.s_addr, 4);
    out.push_back(std::move(address));
  }
  return out;
}

}  // namespace platform::net
