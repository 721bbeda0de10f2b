// The authenticated commands in the common order: token, client, base URL, the exchange on
// the blocking pool, the signed-out rule.
#include "cloud/cloud_keysets.hpp"

#include <functional>
#include <memory>

#include "cloud/signed_out_rule.hpp"
#include "flasher_ops/cloud/cloud_api.hpp"
#include "flasher_ops/cloud_api/api_base_url.hpp"
#include "flasher_ops/blocking_pool/run_blocking.hpp"
#include "flasher_ops/http_clients/http_clients.hpp"
#include "platform_core/try.hpp"

namespace velmora_flasher::cloud {
namespace {

namespace ops = flasher_ops::cloud;
using platform::http::Client;

// What an exchange gets: the client, the API base and the session token.
template <typename T>
using Exchange = std::function<platform::Result<T>(const Client&, const std::string&, const std::string&)>;

// Awaited calls take named locals: g++ 12 destroys temporaries of a co_await expression twice.
template <typename T>
asio::awaitable<platform::Result<T>> authenticated(CloudState& state, Exchange<T> exchange) {
  // Being signed out is not an error here: the token is then "" and the exchange still runs with
  // it. A failure of this line or the next returns before the signed-out rule is applied.
  CO_TRY(auto token, cloud_session_token(state));
  CO_TRY(auto client, flasher_ops::http_clients::new_cloud_http_client());
  // The work runs on the blocking pool, so it owns what it uses: the token and the exchange are
  // moved in, and the base URL is read now, on the caller's side. It does not touch the session
  // state.
  std::function<platform::Result<T>()> work = [client, base = flasher_ops::cloud_api::api_base_url(),
                                               token = std::move(token), exchange = std::move(exchange)] {
    return exchange(*client, base, token);
  };
  auto outcome = co_await flasher_ops::blocking_pool::run_blocking(std::move(work));
  // Runs after the wait and uses the state by reference, so the CloudState must outlive the
  // coroutine. The outcome is handed back unchanged unless clearing the store itself fails.
  co_return clear_session_if_signed_out(state, std::move(outcome));
}

// mark_lost has no value to carry; the run-blocking result needs one.
struct Done {};

}  // namespace

asio::awaitable<platform::Result<std::vector<ops::CloudCard>>> cloud_list_cards(CloudState& state) {
  Exchange<std::vector<ops::CloudCard>> exchange = [](const Client& client, const std::string& base,
                                                      const std::string& token) {
    return ops::list_cards(client, base, token);
  };
  // Only creates the coroutine. An asio awaitable starts when it is awaited, so the token is read
  // at the next line.
  auto listed = authenticated(state, std::move(exchange));
  auto cards = co_await std::move(listed);
  co_return cards;
}

asio::awaitable<platform::Result<ops::CloudKeyset>> cloud_create_keyset(CloudState& state, std::string label) {
  // The label is moved into the exchange, which authenticated() then moves into the work, so the
  // string lives until the request is done.
  Exchange<ops::CloudKeyset> exchange = [label = std::move(label)](const Client& client, const std::string& base,
                                                                   const std::string& token) {
    return ops::create_keyset(client, base, token, label);
  };
  auto creating = authenticated(state, std::move(exchange));
  auto keyset = co_await std::move(creating);
  co_return keyset;
}

asio::awaitable<platform::Status> cloud_mark_lost(CloudState& state, std::string id) {
  // The return type is spelled out because the body can end in two ways, with a failure passed on
  // by TRY or with a Done, and both must become the same Result.
  Exchange<Done> exchange = [id = std::move(id)](const Client& client, const std::string& base,
                                                 const std::string& token) -> platform::Result<Done> {
    TRY(ops::mark_lost(client, base, token, id));
    return Done{};
  };
  auto marking = authenticated(state, std::move(exchange));
  // Drops the empty Done and keeps only success or failure, which is what the caller's Status can
  // carry.
  CO_TRY_OK(co_await std::move(marking));
  co_return platform::Status{};
}

asio::awaitable<platform::Result<flasher_core::provision::CloudEnrollment>> cloud_provision_device(
    CloudState& state, std::string device_name) {
  Exchange<ops::Provisioned> exchange = [name = std::move(device_name)](const Client& client, const std::string& base,
                                                                        const std::string& token) {
    return ops::provision_device(client, base, token, name);
  };
  auto provisioning = authenticated(state, std::move(exchange));
  // On failure the command ends here, after authenticated() has already applied the signed-out
  // rule, and no enrollment is built.
  CO_TRY(auto provisioned, co_await std::move(provisioning));
  // The enrollment takes the provisioning token from the reply. The session token that authorised
  // the request is not part of it.
  co_return flasher_core::provision::CloudEnrollment{flasher_ops::cloud_api::api_base_url(),
                                                      std::move(provisioned.provision_token)};
}

}  // namespace velmora_flasher::cloud
