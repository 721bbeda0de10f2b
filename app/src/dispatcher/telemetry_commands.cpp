// Bodies of the telemetry commands: the front end's free-form events and showing the log.
#include "dispatcher/command_bodies.hpp"
#include "telemetry/track.hpp"

namespace velmora_flasher::dispatcher {

Reply run_track(const CommandHost& host, const CommandArgs& args) {
  auto event = args.text("event");
  if (!event) return std::unexpected(std::move(event.error()));
  auto props = args.any_value("props");
  if (!props) return std::unexpected(std::move(props.error()));
  telemetry::telemetry_track(host.telemetry(), *event, *props);
  return nullptr;
}

Reply run_reveal_event_log(const CommandHost& host, const CommandArgs&) {
  auto shown = telemetry::reveal_event_log(
      host.telemetry(), [&host](const std::filesystem::path& file) { return host.reveal_file(file); });
  if (!shown) return std::unexpected(std::move(shown.error()));
  return nullptr;
}

}  // namespace velmora_flasher::dispatcher
