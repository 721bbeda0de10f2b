// Where telemetry goes: the application's data directory, its version, and how to start a
// sender run. Built from the application handle in the GUI; tests build one by hand.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "platform_core/result.hpp"

namespace platform::webview {
class AppHandle;
}

namespace velmora_flasher::telemetry {

struct TelemetryContext {
  // The application's per-user data directory (not necessarily existing yet).
  std::function<platform::Result<std::filesystem::path>()> data_dir;
  // Semantic Versioning text of the application.
  std::string app_version;
  // Starts one run of the sender without waiting for it; empty: no sender.
  std::function<void()> start_sender;
};

TelemetryContext telemetry_context(const platform::webview::AppHandle& app);

}  // namespace velmora_flasher::telemetry
