// The GUI process's command host.
#include "dispatcher/command_host.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "platform_webview/plugins/opener.hpp"
#include "platform_webview/runtime.hpp"
#include "telemetry/event_log.hpp"

namespace velmora_flasher::dispatcher {

void ApplicationHost::spawn(std::function<void()> task) const {
  app_.spawn(std::move(task));
}

void ApplicationHost::spawn_coroutine(asio::awaitable<void> work) const {
  asio::co_spawn(platform::webview::executor(), std::move(work), asio::detached);
}

// Every state registered with the application is found, whichever body asks for it.
void* ApplicationHost::find_state(std::type_index type) const { return app_.find_state(type); }

settings::SettingsStore ApplicationHost::settings_store() const {
  // The path service is asked afresh on every operation, as the store keeps nothing. Once the
  // operator first consents, what the event log holds so far is marked as sent: events from
  // before the consent never leave the computer.
  return settings::SettingsStore([app = app_] { return app.config_dir(); },
                                 [app = app_] { telemetry::telemetry_write_sent_count(telemetry::telemetry_context(app)); });
}

telemetry::TelemetryContext ApplicationHost::telemetry() const {
  return telemetry::telemetry_context(app_);
}

platform::Status ApplicationHost::reveal_file(const std::filesystem::path& file) const {
  return platform::webview::OpenerPlugin::reveal(file);
}

}  // namespace velmora_flasher::dispatcher
