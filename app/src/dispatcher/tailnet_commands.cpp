// Bodies of the drone-connectivity commands that work from this computer: its WiFi through
// nmcli, its own Tailscale client, pre-auth keys and Headscale users, Tang advertisements.
#include "dispatcher/command_bodies.hpp"
#include "flasher_ops/authkey/auth_keys.hpp"
#include "flasher_ops/tailnet/local_tailscale.hpp"
#include "flasher_ops/tang/tang_advertisement.hpp"
#include "flasher_ops/wifi/host_wifi.hpp"
#include "platform_core/try.hpp"

// Every awaited call is first held in a named local: g++ 12 destroys temporaries of a
// co_await expression (arguments, defaulted ones included) twice.
namespace velmora_flasher::dispatcher {
namespace wifi = flasher_ops::wifi;

// Serves the connectivity commands that act from this computer, each as a coroutine that decodes
// its arguments, starts one operation, awaits it and converts the result to JSON. CO_TRY ends a
// body early with the failure as its reply, both for a bad argument and for a failed operation.
// The bodies share no state and ignore the host, so they need no order among themselves.
asio::awaitable<Reply> run_list_wifi_networks(std::shared_ptr<const CommandHost>, nlohmann::json) {
  // Default-constructed, so the front end has no say in these limits; the same holds for the other
  // limits and services objects below.
  wifi::NmcliLimits limits;
  auto listing = wifi::list_wifi_networks(limits);
  CO_TRY(auto networks, co_await std::move(listing));
  co_return wifi::to_json(networks);
}

asio::awaitable<Reply> run_test_wifi(std::shared_ptr<const CommandHost>, nlohmann::json args) {
  const CommandArgs decoded("test_wifi", args);
  CO_TRY(auto ssid, decoded.text("ssid"));
  CO_TRY(auto password, decoded.text("password"));
  wifi::NmcliLimits limits;
  auto testing = wifi::test_wifi(std::move(ssid), std::move(password), limits);
  // The test's own answer is the reply, so a caller must read its value as well as check for an
  // error.
  CO_TRY(auto answer, co_await std::move(testing));
  co_return answer;
}

asio::awaitable<Reply> run_join_wifi(std::shared_ptr<const CommandHost>, nlohmann::json args) {
  const CommandArgs decoded("join_wifi", args);
  CO_TRY(auto ssid, decoded.text("ssid"));
  CO_TRY(auto password, decoded.text("password"));
  wifi::NmcliLimits limits;
  auto joining = wifi::join_wifi(std::move(ssid), std::move(password), limits);
  // Joining has no value to report, so success answers null and a failure ends the body here with
  // its message.
  CO_TRY_OK(co_await std::move(joining));
  co_return nullptr;
}

asio::awaitable<Reply> run_local_tailscale(std::shared_ptr<const CommandHost>, nlohmann::json) {
  auto query = flasher_ops::tailnet::query_local_tailscale();
  // The query hands back a status directly and not a result to unwrap, hence no CO_TRY; an
  // exception from it would become the call's failure in the dispatcher.
  auto status = co_await std::move(query);
  co_return flasher_ops::tailnet::to_json(status);
}

asio::awaitable<Reply> run_mint_auth_key(std::shared_ptr<const CommandHost>, nlohmann::json args) {
  const CommandArgs decoded("mint_auth_key", args);
  // Decoded in this order, so a call lacking both apiKey and user is refused for apiKey, before
  // any minting starts.
  CO_TRY(auto control_server, decoded.text("controlServer"));
  CO_TRY(auto api_key, decoded.text("apiKey"));
  CO_TRY(auto user, decoded.text("user"));
  flasher_ops::authkey::KeyServices services;
  auto minting = flasher_ops::authkey::mint_auth_key(std::move(control_server), std::move(api_key),
                                                     std::move(user), std::move(services));
  CO_TRY(auto key, co_await std::move(minting));
  co_return key;
}

asio::awaitable<Reply> run_headscale_users(std::shared_ptr<const CommandHost>, nlohmann::json args) {
  const CommandArgs decoded("headscale_users", args);
  CO_TRY(auto control_server, decoded.text("controlServer"));
  CO_TRY(auto api_key, decoded.text("apiKey"));
  flasher_ops::authkey::KeyServices services;
  auto listing = flasher_ops::authkey::headscale_users(std::move(control_server), std::move(api_key),
                                                       std::move(services));
  CO_TRY(auto users, co_await std::move(listing));
  // Parentheses matter here: with braces, nlohmann::json may take the value as a one-element
  // initializer list and wrap it in a further array.
  co_return nlohmann::ordered_json(users);
}

asio::awaitable<Reply> run_fetch_tang_adv(std::shared_ptr<const CommandHost>, nlohmann::json args) {
  CO_TRY(auto url, CommandArgs("fetch_tang_adv", args).text("url"));
  flasher_ops::tang::TangFetch limits;
  auto fetching = flasher_ops::tang::fetch_tang_adv(std::move(url), limits);
  // The advertisement is passed on as fetched, with no conversion in this body.
  CO_TRY(auto adv, co_await std::move(fetching));
  co_return adv;
}

}  // namespace velmora_flasher::dispatcher
