// Bodies of the telemetry commands: the front end's free-form events and showing the log.
#include "dispatcher/command_bodies.hpp"
#include "platform_core/try.hpp"
#include "telemetry/track.hpp"

namespace velmora_flasher::dispatcher {

Reply run_track(const CommandHost& host, const CommandArgs& args) {
  auto event = TRY(args.text("event"));
  auto props = TRY(args.any_value("props"));
  telemetry::telemetry_track(host.telemetry(), event, props);
  return nullptr;
}

Reply run_reveal_event_log(const CommandHost& host, const CommandArgs&) {
  TRY(telemetry::reveal_event_log(
      host.telemetry(), [&host](const std::filesystem::path& file) { return host.reveal_file(file); }));
  return nullptr;
}

}  // namespace velmora_flasher::dispatcher
