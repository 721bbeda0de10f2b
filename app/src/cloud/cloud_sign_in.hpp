// Signing in to Velmora Cloud through the browser: the start opens a sign-in session whose page
// the front end opens, and the front end polls until it is complete. Only a completed poll
// touches the session store; neither applies the signed-out rule.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cloud/cloud_state.hpp"
#include "flasher_ops/cloud/cloud_records.hpp"
#include "platform_core/result.hpp"

namespace velmora_flasher::cloud {

// The reply of a poll: the signed-in account's address once complete, nothing while pending.
// The bearer token stays in the session store.
struct SignInPoll {
  std::optional<std::string> email;
};

// {"status":"pending"} or {"status":"signedIn","email":…}
nlohmann::ordered_json to_json(const SignInPoll& poll);

asio::awaitable<platform::Result<flasher_ops::cloud::SignIn>> cloud_sign_in_start();

// A completed sign-in replaces any stored session.
asio::awaitable<platform::Result<SignInPoll>> cloud_sign_in_poll(CloudState& state, std::string token);

}  // namespace velmora_flasher::cloud
