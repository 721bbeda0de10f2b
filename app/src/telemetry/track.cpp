// Free-form telemetry events, and showing the event log to the operator (reveal_event_log).
#include "telemetry/track.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform_core/try.hpp"
#include "platform_webview/app_handle.hpp"
#include "platform_webview/plugins/opener.hpp"
#include "telemetry/event_log.hpp"

namespace velmora_flasher::telemetry {

// Turns an event name and its properties into one JSON line, appends it to the log and then starts
// a sender run. The same log can be shown to the operator, and is created first if it is missing.
// The overloads taking an application handle only build the context and pass it on, so the logic
// also works with a context made by hand.
std::optional<std::string> free_form_event_line(std::string_view event, const nlohmann::json& props,
                                                std::string_view app_version) {
  // nlohmann::json keeps members in a std::map: ascending byte order of the keys.
  nlohmann::json line = nlohmann::json::object();
  line["event"] = std::string(event);
  line["app_version"] = std::string(app_version);
  line["os"] = "linux";
  line["arch"] = "x86_64";
  if (props.is_object()) {
    // Written after the standard keys, so a property {"os":"x"} replaces "linux" in the line.
    for (const auto& [key, value] : props.items()) line[key] = value;
  }
  try {
    return line.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // text that is not UTF-8; the event is dropped
  }
}

void telemetry_track(const TelemetryContext& context, std::string_view event, const nlohmann::json& props) {
  const auto path = telemetry_log_path(context);
  // Without a log path the event is dropped silently, and no sender run starts.
  if (!path) return;
  const auto line = free_form_event_line(event, props, context.app_version);
  if (!line) return;
  telemetry_append_line(*path, *line);
  // Must follow the append, so that the run can find the new line. Calling an empty std::function
  // would throw, hence the test.
  if (context.start_sender) context.start_sender();
}

void telemetry_track(const platform::webview::AppHandle& app, std::string_view event,
                     const nlohmann::json& props) {
  telemetry_track(telemetry_context(app), event, props);
}

platform::Status reveal_event_log(
    const TelemetryContext& context,
    const std::function<platform::Status(const std::filesystem::path&)>& reveal) {
  auto path = TRY(telemetry_log_path(context));
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // There is no O_TRUNC, so a log that another writer creates after the stat keeps its content.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return platform::fail("Failed to create log", std::strerror(errno));
    ::close(fd);
  }
  TRY_STEP("Failed to reveal log", reveal(path));
  return {};
}

platform::Status reveal_event_log(const platform::webview::AppHandle& app) {
  return reveal_event_log(telemetry_context(app), [](const std::filesystem::path& file) {
    return platform::webview::OpenerPlugin::reveal(file);
  });
}

}  // namespace velmora_flasher::telemetry
