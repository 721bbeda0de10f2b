// The drone daemon's Tailscale endpoints: whether the drone is on its tailnet, starting its
// sign-in, and pointing it at another control server. Every failure is one of two messages.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "platform_core/result.hpp"
#include "platform_http/client.hpp"

namespace flasher_ops::drone {

inline constexpr const char* kUnreachableDevice =
    "Couldn't reach the device \u2014 it may still be booting. Try again in a minute.";
inline constexpr const char* kSignInFailed =
    "The device couldn't start Tailscale sign-in. Open the device page to set it up there.";

// The most of a daemon reply that is read.
inline constexpr std::size_t kDaemonReplyLimit = 64 * 1024;

struct TailscaleTiming {
  std::chrono::milliseconds status{std::chrono::seconds(3)};   // the default client's own limit
  std::chrono::milliseconds sign_in{std::chrono::seconds(20)}; // sign-in and control server
};

struct DroneTailscale {
  bool connected = false;
  std::string name;
};

nlohmann::ordered_json to_json(const DroneTailscale& status);

// A time-out or a connection that could not be made: the unreachable-device message; any
// other fault: the sign-in message.
std::string tailnet_error_message(const platform::http::Error& error);

// Blocking; each makes one request through default_http_client.
platform::Result<DroneTailscale> tailscale_status(const std::string& url, const TailscaleTiming& timing = {});
// The sign-in URL, or "" when the drone has none to offer.
platform::Result<std::string> tailscale_login(const std::string& url, const TailscaleTiming& timing = {});
platform::Status set_device_control_server(const std::string& url, const std::string& control_server,
                                           const TailscaleTiming& timing = {});

}  // namespace flasher_ops::drone
