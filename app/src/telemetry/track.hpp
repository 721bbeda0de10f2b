// Free-form events (the front end's `track`, the crash hook) and showing the log to the operator.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "platform_core/result.hpp"
#include "telemetry/telemetry_context.hpp"

namespace platform::webview {
class AppHandle;
}

namespace velmora_flasher::telemetry {

// {"app_version","arch","event","os"} merged with the entries of `props` when it is an object
// (a property wins over a standard key), as compact JSON with keys in byte order. Absent only
// when the map cannot be written.
std::optional<std::string> free_form_event_line(std::string_view event, const nlohmann::json& props,
                                                std::string_view app_version);

// Logs the event whatever the telemetry setting says, then starts a sender run. Never fails.
void telemetry_track(const TelemetryContext& context, std::string_view event, const nlohmann::json& props);
void telemetry_track(const platform::webview::AppHandle& app, std::string_view event,
                     const nlohmann::json& props);

// Creates an empty log when there is none, then shows it with `reveal` (the file manager).
// Errors: the log path's, "Failed to create log: {}", "Failed to reveal log: {}".
platform::Status reveal_event_log(
    const TelemetryContext& context,
    const std::function<platform::Status(const std::filesystem::path&)>& reveal);
platform::Status reveal_event_log(const platform::webview::AppHandle& app);

}  // namespace velmora_flasher::telemetry
