// Bodies of the flash-job side's commands: the board table, cancelling, the write targets and
// preparing an image ahead of the write.
#include "dispatcher/command_bodies.hpp"
#include "flasher_ops/devices/block_devices.hpp"
#include "flasher_ops/devices/boards.hpp"
#include "flasher_ops/flash/flasher_state.hpp"
#include "flasher_ops/flash/image_cache.hpp"

namespace velmora_flasher::dispatcher {

Reply run_list_boards(const CommandHost&, const CommandArgs&) {
  return flasher_ops::devices::list_boards();
}

Reply run_cancel_flash(const CommandHost& host, const CommandArgs&) {
  auto* state = host.state<flasher_ops::flash::FlasherState>();
  if (!state) return platform::fail("The flash state is not set up in this build");
  flasher_ops::flash::cancel_flash(*state);
  return nullptr;
}

asio::awaitable<Reply> run_list_block_devices(std::shared_ptr<const CommandHost>, nlohmann::json) {
  // Held in named locals: g++ 12 destroys temporaries of a co_await expression twice.
  flasher_ops::devices::UsbFamilyLister no_usb_boards;
  auto listing = flasher_ops::devices::list_block_devices(std::move(no_usb_boards));
  auto devices = co_await std::move(listing);
  if (!devices) co_return std::unexpected(std::move(devices.error()));
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& device : *devices) rows.push_back(flasher_ops::devices::to_json(device));
  co_return rows;
}

asio::awaitable<Reply> run_prepare_image(std::shared_ptr<const CommandHost>, nlohmann::json args) {
  auto image_path = CommandArgs("prepare_image", args).text("imagePath");
  if (!image_path) co_return std::unexpected(std::move(image_path.error()));
  auto preparing = flasher_ops::flash::prepare_image(std::move(*image_path));
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  co_return nullptr;
}

}  // namespace velmora_flasher::dispatcher
