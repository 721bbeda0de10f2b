// Starts the background backup passes of the GUI process.
#pragma once

#include "platform_webview/app_handle.hpp"

namespace velmora_flasher::backup {

// Spawns the never-ending pass loop on the task run time, with the application's InFlight
// state and the "flasher:backups-changed" event; nothing when InFlight is not registered.
void spawn_background_backups(const platform::webview::AppHandle& app);

}  // namespace velmora_flasher::backup
