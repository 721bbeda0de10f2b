// The application context: the fixed description of Velmora Flasher that the window layer is
// given once at start-up (identity, the window "main", updater endpoint and key, icon, assets).
#pragma once

#include <string_view>

#include "platform_webview/context.hpp"

namespace velmora_flasher::context {

inline constexpr std::string_view kProductName = "Velmora Flasher";
inline constexpr std::string_view kVersion = "0.3.10";
inline constexpr std::string_view kIdentifier = "one.velmora.flasher";
inline constexpr std::string_view kPackageName = "velmora-flasher";
inline constexpr std::string_view kDescription =
    "Velmora SD-card flasher — flash the velmora Raspberry Pi image and set WiFi + hostname.";

// Builds the record around `assets`. Works on fixed data only.
platform::webview::Context generate_context(platform::webview::AssetSet assets);

// Runs generate_context on a thread of its own with an 8 MiB stack and waits for it. Never
// returns an error: when the thread cannot be started, or the construction fails, it writes
// one line on standard error and ends the process with exit code 101.
platform::webview::Context create_context(platform::webview::AssetSet assets);

// The updater's settings as this build was configured (CMake cache VELMORA_UPDATER_ENDPOINT
// and VELMORA_UPDATER_PUBKEY).
std::string_view updater_endpoint();
std::string_view updater_pubkey();

}  // namespace velmora_flasher::context
