// The cloud commands: who is signed in and forgetting the session locally (quick; nothing is
// sent to the cloud, the token is not revoked), the browser sign-in, and the authenticated
// key-set and provisioning commands (tasks). The bearer token never reaches a reply.
#include <nlohmann/json.hpp>

#include "cloud/cloud_keysets.hpp"
#include "cloud/cloud_sign_in.hpp"
#include "cloud/cloud_state.hpp"
#include "dispatcher/command_bodies.hpp"
#include "flasher_core/provision/record_json.hpp"
#include "platform_core/try.hpp"

// Every awaited call is first held in a named local: g++ 12 destroys temporaries of a
// co_await expression twice.
namespace velmora_flasher::dispatcher {
namespace {

constexpr const char* no_cloud_state = "The cloud session is not set up in this build";

template <typename T, typename Write>
Reply reply_of(platform::Result<T> outcome, Write write) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return write(*outcome);
}

}  // namespace

Reply run_cloud_account(const CommandHost& host, const CommandArgs&) {
  const auto* state = host.state<cloud::CloudState>();
  if (!state) return platform::fail(no_cloud_state);
  auto account = TRY(cloud::cloud_account(*state));
  if (!account) return nullptr;
  return *account;
}

Reply run_cloud_sign_out(const CommandHost& host, const CommandArgs&) {
  auto* state = host.state<cloud::CloudState>();
  if (!state) return platform::fail(no_cloud_state);
  TRY(cloud::cloud_session_set(*state, std::nullopt));
  return nullptr;
}

asio::awaitable<Reply> run_cloud_sign_in_start(std::shared_ptr<const CommandHost>, nlohmann::json) {
  auto starting = cloud::cloud_sign_in_start();
  auto started = co_await std::move(starting);
  co_return reply_of(std::move(started), [](const auto& sign_in) { return flasher_ops::cloud::to_json(sign_in); });
}

asio::awaitable<Reply> run_cloud_sign_in_poll(std::shared_ptr<const CommandHost> host, nlohmann::json args) {
  CO_TRY(auto token, CommandArgs("cloud_sign_in_poll", args).text("token"));
  auto* state = host->state<cloud::CloudState>();
  if (!state) co_return platform::fail(no_cloud_state);
  auto polling = cloud::cloud_sign_in_poll(*state, std::move(token));
  auto polled = co_await std::move(polling);
  co_return reply_of(std::move(polled), [](const auto& poll) { return cloud::to_json(poll); });
}

asio::awaitable<Reply> run_cloud_list_cards(std::shared_ptr<const CommandHost> host, nlohmann::json) {
  auto* state = host->state<cloud::CloudState>();
  if (!state) co_return platform::fail(no_cloud_state);
  auto listing = cloud::cloud_list_cards(*state);
  auto cards = co_await std::move(listing);
  co_return reply_of(std::move(cards), [](const auto& list) { return flasher_ops::cloud::to_json(list); });
}

asio::awaitable<Reply> run_cloud_create_keyset(std::shared_ptr<const CommandHost> host, nlohmann::json args) {
  CO_TRY(auto label, CommandArgs("cloud_create_keyset", args).text("label"));
  auto* state = host->state<cloud::CloudState>();
  if (!state) co_return platform::fail(no_cloud_state);
  auto creating = cloud::cloud_create_keyset(*state, std::move(label));
  auto keyset = co_await std::move(creating);
  co_return reply_of(std::move(keyset), [](const auto& created) { return flasher_ops::cloud::to_json(created); });
}

asio::awaitable<Reply> run_cloud_mark_lost(std::shared_ptr<const CommandHost> host, nlohmann::json args) {
  CO_TRY(auto id, CommandArgs("cloud_mark_lost", args).text("id"));
  auto* state = host->state<cloud::CloudState>();
  if (!state) co_return platform::fail(no_cloud_state);
  auto marking = cloud::cloud_mark_lost(*state, std::move(id));
  CO_TRY_OK(co_await std::move(marking));
  co_return nullptr;
}

asio::awaitable<Reply> run_cloud_provision_device(std::shared_ptr<const CommandHost> host, nlohmann::json args) {
  CO_TRY(auto name, CommandArgs("cloud_provision_device", args).text("deviceName"));
  auto* state = host->state<cloud::CloudState>();
  if (!state) co_return platform::fail(no_cloud_state);
  auto provisioning = cloud::cloud_provision_device(*state, std::move(name));
  auto enrollment = co_await std::move(provisioning);
  // The card's own writer, so that the front end hands back exactly what the flash job reads.
  co_return reply_of(std::move(enrollment), [](const auto& written) {
    return nlohmann::ordered_json::parse(flasher_core::provision::serialize_cloud_enrollment(written));
  });
}

}  // namespace velmora_flasher::dispatcher
