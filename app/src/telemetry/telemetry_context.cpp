// The telemetry context of the running application.
#include "telemetry/telemetry_context.hpp"

#include "platform_webview/app_handle.hpp"
#include "telemetry/sender.hpp"

namespace velmora_flasher::telemetry {

// Binds a copy of the application handle into callbacks, so the data directory is looked up at
// each call and a sender run can start later.
TelemetryContext telemetry_context(const platform::webview::AppHandle& app) {
  return TelemetryContext{
      .data_dir = [app] { return app.data_dir(); },
      .app_version = app.context().version,
      .start_sender = [app] { spawn_telemetry_sender(app); },
  };
}

}  // namespace velmora_flasher::telemetry
