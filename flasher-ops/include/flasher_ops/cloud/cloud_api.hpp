// The exchanges of Velmora Cloud's API, each a blocking call over the client it is given (the
// caller runs it off the async workers). `base` is the API base URL without a trailing "/";
// the authenticated ones take the session token and leave the session itself to the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flasher_ops/cloud/cloud_records.hpp"
#include "platform_core/result.hpp"
#include "platform_http/client.hpp"

namespace flasher_ops::cloud {

inline constexpr std::string_view sign_in_expired_message = "The sign-in expired. Start it again.";

// POST {base}/v1/oauth2/user/sessions with {"platform":"desktop"}.
platform::Result<SignIn> start_sign_in(const platform::http::Client& client, std::string_view base);

// The bearer token and account of a completed sign-in.
struct SignedIn {
  std::string session_token;
  std::string email;
};

// GET {base}/v1/oauth2/user/sessions/poll/{token}: nothing while the sign-in is pending, the
// new session once it is complete, "The sign-in expired. Start it again." for 404.
platform::Result<std::optional<SignedIn>> poll_sign_in(const platform::http::Client& client, std::string_view base,
                                                       std::string_view token);

// GET {base}/v1/me/tang/keysets
platform::Result<std::vector<CloudCard>> list_cards(const platform::http::Client& client, std::string_view base,
                                                    std::string_view session_token);

// POST {base}/v1/me/tang/keysets with {"label":…}
platform::Result<CloudKeyset> create_keyset(const platform::http::Client& client, std::string_view base,
                                            std::string_view session_token, std::string_view label);

// POST {base}/v1/me/tang/keysets/{id}/lost, no body either way.
platform::Status mark_lost(const platform::http::Client& client, std::string_view base,
                           std::string_view session_token, std::string_view id);

// POST {base}/v1/oauth2/device/provision with {"device_name":…}
platform::Result<Provisioned> provision_device(const platform::http::Client& client, std::string_view base,
                                               std::string_view session_token, std::string_view device_name);

}  // namespace flasher_ops::cloud
