// Bodies of the flash-job side's commands: the board table, cancelling, the write targets, the
// boards attached over USB and preparing an image ahead of the write.
#include "dispatcher/command_bodies.hpp"
#include "flasher_ops/devices/block_devices.hpp"
#include "flasher_ops/devices/boards.hpp"
#include "flasher_ops/flash/flasher_state.hpp"
#include "flasher_ops/flash/image_cache.hpp"
#include "flasher_ops/usbboard/usb_boards.hpp"
#include "platform_core/try.hpp"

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
  flasher_ops::devices::UsbFamilyLister usb_boards = flasher_ops::usbboard::system_board_families;
  auto listing = flasher_ops::devices::list_block_devices(std::move(usb_boards));
  CO_TRY(auto devices, co_await std::move(listing));
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& device : devices) rows.push_back(flasher_ops::devices::to_json(device));
  co_return rows;
}

Reply run_list_running_boards(const CommandHost&, const CommandArgs& args) {
  TRY(args.check({}));
  nlohmann::json makers = nlohmann::json::array();
  for (auto& maker : flasher_ops::usbboard::list_running_boards(rockchip_usb::system_usb_host())) {
    makers.push_back(std::move(maker));
  }
  return makers;
}

asio::awaitable<Reply> run_prepare_image(std::shared_ptr<const CommandHost>, nlohmann::json args) {
  CO_TRY(auto image_path, CommandArgs("prepare_image", args).text("imagePath"));
  auto preparing = flasher_ops::flash::prepare_image(std::move(image_path));
  CO_TRY_OK(co_await std::move(preparing));
  co_return nullptr;
}

}  // namespace velmora_flasher::dispatcher
