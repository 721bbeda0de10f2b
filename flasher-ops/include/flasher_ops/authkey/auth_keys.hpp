// Pre-auth keys for a drone's first boot from the API credential an operator has: a hosted
// Tailscale API access token or a Headscale API key mints a single-use key valid for 90 days;
// anything else is taken to be a pre-auth key already. Also the user list of a Headscale
// server. Nothing is kept between calls.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform_core/result.hpp"
#include "platform_http/client.hpp"

namespace flasher_ops::authkey {

// The first ten characters of the two kinds of API credential.
inline constexpr std::string_view tailscale_api_token_prefix = "tskey-api-";
inline constexpr std::string_view headscale_api_key_prefix = "hskey-api-";

// 90 days, the life of a minted key.
inline constexpr std::int64_t key_expiry_seconds = 7776000;

// Where the keys come from. The commands use the defaults (the hosted service's addresses are
// build settings); tests point these at servers of their own.
struct KeyServices {
  std::string tailscale_api = default_tailscale_api();      // https base URL of the hosted API
  std::string tailscale_admin = default_tailscale_admin();  // its admin console, named in messages
  std::chrono::milliseconds request_limit = std::chrono::seconds(15);  // per request, overall
  std::shared_ptr<platform::http::Client> client;  // null: the process-wide client
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;

  static std::string default_tailscale_api();
  static std::string default_tailscale_admin();
};

struct HeadscaleUser {
  std::string id;
  std::string name;
};

// {"capabilities":{"devices":{"create":{"ephemeral":false,"preauthorized":true,"reusable":false}}},
//  "description":"Velmora Flasher","expirySeconds":7776000}
std::string tailscale_key_request_body();

// {"ephemeral":false,"expiration":"<now + 90 days, RFC 3339>","reusable":false,"user":"<id>"}
std::string headscale_preauthkey_body(std::string_view user_id, std::chrono::system_clock::time_point now);

asio::awaitable<platform::Result<std::string>> mint_auth_key(std::string control_server, std::string api_key,
                                                             std::string user, KeyServices services = {});

// The user names in the server's order.
asio::awaitable<platform::Result<std::vector<std::string>>> headscale_users(std::string control_server,
                                                                            std::string api_key,
                                                                            KeyServices services = {});

asio::awaitable<platform::Result<std::vector<HeadscaleUser>>> headscale_request(std::string control_server,
                                                                                std::string api_key,
                                                                                KeyServices services);

}  // namespace flasher_ops::authkey
