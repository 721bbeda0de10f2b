// The addresses of this computer's network interfaces, as the operating system lists them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform_core/result.hpp"

namespace platform::net {

struct InterfaceAddress {
  std::string interface;              // such as "eth0"
  std::array<std::uint8_t, 4> ipv4;   // network byte order
};

// Every IPv4 address of every interface, one entry per listed address, in the system's order.
platform::Result<std::vector<InterfaceAddress>> list_ipv4_addresses();

}  // namespace platform::net
