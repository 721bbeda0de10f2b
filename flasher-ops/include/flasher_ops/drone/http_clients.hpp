// The two process-wide HTTP clients for reaching drones' daemons. Each is built once, on first
// use, and then shared by every task (each keeps its own connection pool).
#pragma once

#include <chrono>
#include <memory>

#include "platform_http/client.hpp"

namespace flasher_ops::drone {

// The daemon's status request and the whole exchange of every daemon request that sets no
// limit of its own.
inline constexpr std::chrono::seconds kDefaultRequestLimit{3};

// Every request 3 seconds overall unless it sets its own limit; follows no redirect (the 3xx
// answer is returned as it is). Serves the drone's Tailscale endpoints.
std::shared_ptr<const platform::http::Client> default_http_client();

// Follows no redirect (a redirect is just a non-200 answer), binds every connection to the
// local IPv4 address 0.0.0.0 so that it connects over IPv4 only, and has no overall limit of
// its own: each health request carries one.
std::shared_ptr<const platform::http::Client> health_probe_client();

}  // namespace flasher_ops::drone
