// Bodies of the commands that choose what goes on a card: release lists, the daemon package
// outcome for an image, and the operator's SSH public keys.
#include "dispatcher/command_bodies.hpp"
#include "flasher_ops/releases/releases.hpp"
#include "flasher_ops/validation/ssh_keys.hpp"
#include "flasher_ops/velmorad/fetch.hpp"
#include "platform_core/try.hpp"

// Every awaited call is first held in a named local: g++ 12 destroys temporaries of a
// co_await expression (arguments, defaulted ones included) twice.
namespace velmora_flasher::dispatcher {
namespace validation = flasher_ops::validation;

asio::awaitable<Reply> run_list_releases(std::shared_ptr<const CommandHost>, nlohmann::json args) {
  const CommandArgs decoded("list_releases", args);
  CO_TRY(auto channel, decoded.optional_text("channel"));
  CO_TRY(auto board, decoded.optional_text("board"));
  auto endpoints = flasher_ops::releases::default_endpoints();
  auto listing = flasher_ops::releases::list_releases(std::move(channel), std::move(board), std::move(endpoints));
  CO_TRY(auto releases, co_await std::move(listing));
  co_return flasher_ops::releases::to_json(releases);
}

asio::awaitable<Reply> run_prepare_velmorad(std::shared_ptr<const CommandHost>, nlohmann::json args) {
  CO_TRY(auto image, CommandArgs("prepare_velmorad", args).text("image"));
  flasher_ops::velmorad::FetchContext context;
  auto preparing = flasher_ops::velmorad::prepare_velmorad_async(std::move(image), std::move(context));
  auto outcome = co_await std::move(preparing);
  co_return flasher_core::velmorad::velmorad_outcome_to_json(outcome);
}

Reply run_detect_ssh_keys(const CommandHost&, const CommandArgs&) {
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (const auto& key : validation::detect_ssh_keys()) keys.push_back(validation::to_json(key));
  return keys;
}

Reply run_read_public_key(const CommandHost&, const CommandArgs& args) {
  auto path = TRY(args.text("path"));
  auto text = TRY(validation::read_public_key(path));
  return text;
}

// Text that is not a readable public key answers null rather than an error.
Reply run_identify_public_key(const CommandHost&, const CommandArgs& args) {
  auto key = TRY(args.text("key"));
  auto identity = validation::identify_public_key(key);
  if (!identity) return nullptr;
  return validation::to_json(*identity);
}

}  // namespace velmora_flasher::dispatcher
