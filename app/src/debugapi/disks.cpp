// /disks through the shared block-device listing.
#include "debugapi/disks.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "flasher_ops/usbboard/usb_boards.hpp"
#include "platform_webview/runtime.hpp"

namespace velmora_flasher::debugapi {

// Runs the asynchronous disk listing on the webview runtime's executor and blocks the calling
// thread until it finishes, giving plain synchronous code a result.
platform::Result<std::vector<flasher_ops::devices::BlockDevice>> list_disks_for_debug() {
  try {
    flasher_ops::devices::UsbFamilyLister usb_boards = flasher_ops::usbboard::system_board_families;
    return asio::co_spawn(platform::webview::executor(), flasher_ops::devices::list_block_devices(std::move(usb_boards)),
                          asio::use_future)
        .get();
  } catch (const std::exception& e) {
    // An exception thrown inside the coroutine is rethrown by get() and becomes a failed result
    // here.
    return platform::fail("Failed to run lsblk", e.what());
  }
}

}  // namespace velmora_flasher::debugapi
