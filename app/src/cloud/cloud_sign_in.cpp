// The sign-in commands' work: a fresh client each, the exchange on the blocking pool, and the
// store of a completed session.
#include "cloud/cloud_sign_in.hpp"

#include <functional>

#include "flasher_ops/cloud/cloud_api.hpp"
#include "flasher_ops/cloud_api/api_base_url.hpp"
#include "flasher_ops/blocking_pool/run_blocking.hpp"
#include "flasher_ops/http_clients/http_clients.hpp"
#include "platform_core/try.hpp"

namespace velmora_flasher::cloud {

namespace ops = flasher_ops::cloud;

// The presence of the address alone decides the status: an address that is present but empty would
// still be reported as signedIn.
nlohmann::ordered_json to_json(const SignInPoll& poll) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!poll.email) {
    out["status"] = "pending";
    return out;
  }
  out["status"] = "signedIn";
  out["email"] = *poll.email;
  return out;
}

// Awaited calls take named locals: g++ 12 destroys temporaries of a co_await expression twice.
asio::awaitable<platform::Result<ops::SignIn>> cloud_sign_in_start() {
  CO_TRY(auto client, flasher_ops::http_clients::new_cloud_http_client());
  // The base URL is read while the closure is made, before the work moves to the pool. The closure
  // holds its own client and base, so it depends on no local of this coroutine.
  std::function<platform::Result<ops::SignIn>()> exchange = [client, base = flasher_ops::cloud_api::api_base_url()] {
    return ops::start_sign_in(*client, base);
  };
  auto started = co_await flasher_ops::blocking_pool::run_blocking(std::move(exchange));
  co_return started;
}

asio::awaitable<platform::Result<SignInPoll>> cloud_sign_in_poll(CloudState& state, std::string token) {
  CO_TRY(auto client, flasher_ops::http_clients::new_cloud_http_client());
  // There are three outcomes: a failure, a success holding nothing while the sign-in is pending,
  // and a success holding the session.
  std::function<platform::Result<std::optional<ops::SignedIn>>()> exchange =
      [client, base = flasher_ops::cloud_api::api_base_url(), token = std::move(token)] {
        return ops::poll_sign_in(*client, base, token);
      };
  CO_TRY(auto polled, co_await flasher_ops::blocking_pool::run_blocking(std::move(exchange)));
  // Returns before the store is touched, so polling while pending leaves an earlier session in
  // place.
  if (!polled) co_return SignInPoll{};
  auto& signed_in = *polled;
  // The address is copied because the reply below still needs it; the token is moved. If the store
  // refuses the session, the poll fails, so signedIn is never answered without a stored session.
  CO_TRY_OK(cloud_session_set(state, CloudSession{std::move(signed_in.session_token), signed_in.email}));
  co_return SignInPoll{std::move(signed_in.email)};
}

}  // namespace velmora_flasher::cloud
