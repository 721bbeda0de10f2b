// This computer's WiFi through NetworkManager: listing the networks, testing a password under
// a temporary connection, and joining a network. Every call runs nmcli anew, with an argument
// vector (never a shell), and keeps nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform_core/result.hpp"

namespace flasher_ops::wifi {

// The temporary connection of test_wifi.
inline constexpr const char* test_connection_name = "velmora-flasher-test";

struct WifiNetworks {
  std::optional<std::string> current;  // the SSID this computer is on
  std::vector<std::string> nearby;     // distinct SSIDs in view, strongest first
  std::vector<std::string> known;      // saved WiFi connections
  std::optional<std::string> country;  // two upper-case letters from the locale

  bool operator==(const WifiNetworks&) const = default;
};

// {"current":…,"nearby":[…],"known":[…],"country":…}, always all four, in this order.
nlohmann::ordered_json to_json(const WifiNetworks& networks);

// How long one nmcli run may take before it is killed with everything it started: a hung
// nmcli must not leave processes behind each time the front end asks.
struct NmcliLimits {
  // Listings, deleting the test connection, bringing the previous one back up.
  std::chrono::milliseconds listing = std::chrono::seconds(30);
  // A connect. nmcli itself waits up to 30 s for the test's ("--wait 30") and, by default,
  // up to 90 s for the join's: the limit stays above both, so that it never cuts short a join
  // nmcli is still waiting for.
  std::chrono::milliseconds connect = std::chrono::seconds(120);
};

asio::awaitable<platform::Result<WifiNetworks>> list_wifi_networks(NmcliLimits limits = {});

// Joins the network under "velmora-flasher-test", deletes that connection and re-activates
// the WiFi connection that was active before. The answer says what happened.
asio::awaitable<platform::Result<std::string>> test_wifi(std::string ssid, std::string password,
                                                         NmcliLimits limits = {});

// Joins the network and stays on it.
asio::awaitable<platform::Status> join_wifi(std::string ssid, std::string password, NmcliLimits limits = {});

}  // namespace flasher_ops::wifi
