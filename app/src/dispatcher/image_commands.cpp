// Bodies of the commands that choose what goes on a card: release lists, the daemon package
// outcome for an image, and the operator's SSH public keys.
#include "dispatcher/command_bodies.hpp"
#include "flasher_ops/releases/releases.hpp"
#include "flasher_ops/validation/ssh_keys.hpp"
#include "flasher_ops/velmorad/fetch.hpp"

// Every awaited call is first held in a named local: g++ 12 destroys temporaries of a
// co_await expression (arguments, defaulted ones included) twice.
namespace velmora_flasher::dispatcher {
namespace validation = flasher_ops::validation;

asio::awaitable<Reply> run_list_releases(std::shared_ptr<const CommandHost>, nlohmann::json args) {
  const CommandArgs decoded("list_releases", args);
  auto channel = decoded.optional_text("channel");
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  auto board = decoded.optional_text("board");
  if (!board) co_return std::unexpected(std::move(board.error()));
  auto endpoints = flasher_ops::releases::default_endpoints();
  auto listing = flasher_ops::releases::list_releases(std::move(*channel), std::move(*board), std::move(endpoints));
  auto releases = co_await std::move(listing);
  if (!releases) co_return std::unexpected(std::move(releases.error()));
  co_return flasher_ops::releases::to_json(*releases);
}

asio::awaitable<Reply> run_prepare_velmorad(std::shared_ptr<const CommandHost>, nlohmann::json args) {
  auto image = CommandArgs("prepare_velmorad", args).text("image");
  if (!image) co_return std::unexpected(std::move(image.error()));
  flasher_ops::velmorad::FetchContext context;
  auto preparing = flasher_ops::velmorad::prepare_velmorad_async(std::move(*image), std::move(context));
  auto outcome = co_await std::move(preparing);
  co_return flasher_core::velmorad::velmorad_outcome_to_json(outcome);
}

Reply run_detect_ssh_keys(const CommandHost&, const CommandArgs&) {
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (const auto& key : validation::detect_ssh_keys()) keys.push_back(validation::to_json(key));
  return keys;
}

Reply run_read_public_key(const CommandHost&, const CommandArgs& args) {
  auto path = args.text("path");
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = validation::read_public_key(*path);
  if (!text) return std::unexpected(std::move(text.error()));
  return *text;
}

// Text that is not a readable public key answers null rather than an error.
Reply run_identify_public_key(const CommandHost&, const CommandArgs& args) {
  auto key = args.text("key");
  if (!key) return std::unexpected(std::move(key.error()));
  auto identity = validation::identify_public_key(*key);
  if (!identity) return nullptr;
  return validation::to_json(*identity);
}

}  // namespace velmora_flasher::dispatcher
