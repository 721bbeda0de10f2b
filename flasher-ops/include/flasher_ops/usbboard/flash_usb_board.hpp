// Writing a Rockchip board attached over USB in maskrom mode, in place of a card: the image
// is copied (or decompressed) to a private temporary file, customised there, the board is
// booted with its loader, its storage size read, the image written through the card writing
// engine over the board's block I/O, and the board restarted.
#pragma once

#include <chrono>
#include <optional>

#include <asio/awaitable.hpp>

#include "flasher_core/velmorad/outcome.hpp"
#include "flasher_ops/flash/flash_job.hpp"
#include "flasher_ops/usbboard/loader_boot.hpp"
#include "platform_core/result.hpp"

namespace flasher_ops::usbboard {

// Free space the temporary image needs, whatever the image's size.
inline constexpr std::uint64_t kTemporaryImageSpace = 4'500'000'000;
inline constexpr std::chrono::seconds kLoaderBootDeadline{20};

struct UsbFlashContext {
  BootContext boot;
  std::chrono::milliseconds boot_deadline = kLoaderBootDeadline;
  // private_temp_dir() when empty (tests give a directory of their own).
  std::optional<std::filesystem::path> temp_dir;
  // Free bytes the temporary directory must have.
  std::uint64_t space_needed = kTemporaryImageSpace;
};

// The customisation's outcome (nothing when the record carries no daemon package), or one
// message. Writes request.timing.
asio::awaitable<platform::Result<std::optional<flasher_core::velmorad::VelmoradOutcome>>> flash_usb_board(
    flash::UsbFlashRequest request, UsbFlashContext context = {});

}  // namespace flasher_ops::usbboard
