// Records a crash in the event log before the process goes down: std::terminate (an uncaught
// exception, a noexcept violation) and fatal signals. The previous handlers run afterwards, so
// the usual report still reaches the error output and the process still dies as it would have.
#pragma once

#include "telemetry/telemetry_context.hpp"

namespace platform::webview {
class AppHandle;
}

namespace velmora_flasher::telemetry {

// Installs once per process; a later call replaces the recorded context only.
void install_crash_hook(const TelemetryContext& context);
void install_crash_hook(const platform::webview::AppHandle& app);

}  // namespace velmora_flasher::telemetry
