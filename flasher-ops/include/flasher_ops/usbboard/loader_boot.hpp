// Bringing a Rockchip board from whatever state it is found in to a running SPL loader that
// answers block commands: attempts that find, open and probe the board; a board that does not
// answer is sent its verified loader, one that answers without storage is reset to maskrom once.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "flasher_ops/usbboard/usb_boards.hpp"
#include "platform_core/result.hpp"
#include "platform_http/client.hpp"
#include "rockchip_usb/rockusb_transport.hpp"
#include "rockchip_usb/usb_host.hpp"

namespace flasher_ops::usbboard {

inline constexpr std::chrono::milliseconds kAttemptPause{250};
inline constexpr std::chrono::milliseconds kProbeLimit{2000};
// The path of the loader files below the loader host: the board maker's rkbin repository at a
// fixed commit.
inline constexpr std::string_view kLoaderPath =
    "/radxa/rkbin/69de99907a4b51e4012c704502d234ea3c0f0423/bin/rk35";
// Loader files are a few hundred kilobytes; anything far larger is not one.
inline constexpr std::uint64_t kMaxLoaderBytes = 16u << 20;

// The cause named when a step's blocking task itself fails (it threw).
inline constexpr const char* kBackgroundTaskFailed = "background task failed";

inline constexpr const char* kBoardStoppedResponding =
    "The board stopped responding over USB. Unplug it, hold its BOOT button while plugging it back in, and try again";

struct LoaderSource {
  // "https://<loader host>" + kLoaderPath; empty when the build names no loader host.
  std::string base_url;
  // The expected SHA-256 of a board's loader; empty when the build has none.
  std::function<std::string(const UsbBoard&)> expected_sha256;
  // The shared HTTP client when empty.
  std::shared_ptr<platform::http::Client> client;
  // images_cache_dir() when empty; the loaders go into its "loaders" folder.
  std::optional<std::filesystem::path> cache_root;
};

// The build's loader host and checksums.
LoaderSource default_loader_source();

struct BootTiming {
  std::chrono::milliseconds attempt_pause = kAttemptPause;
  std::chrono::milliseconds probe_limit = kProbeLimit;
};

struct BootContext {
  rockchip_usb::UsbHost* host = &rockchip_usb::system_usb_host();
  LoaderSource loader = default_loader_source();
  BootTiming timing;
};

// The open board, ready for block commands, or one message. Only the family's one attached
// board is ever sent anything, and only at the port `at` (the port where the boot first finds
// it when not given): another board of the family ends the boot with several_boards_message.
asio::awaitable<platform::Result<rockchip_usb::RockusbTransport>> boot_usb_board_with_loader(
    std::chrono::steady_clock::time_point deadline, const UsbBoard& board, BootContext context = {},
    std::optional<UsbPort> at = std::nullopt);

}  // namespace flasher_ops::usbboard
