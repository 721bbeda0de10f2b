// Bodies of the application shell's own commands: settings, background mode and the WiFi-name
// permission.
#include "background/background_mode.hpp"
#include "dispatcher/command_bodies.hpp"
#include "settings/settings_json.hpp"

namespace velmora_flasher::dispatcher {

// Other platforms need a permission before WiFi names can be listed; this one needs none.
Reply run_allow_wifi_names(const CommandHost&, const CommandArgs&) {
  return nullptr;
}

Reply run_read_settings(const CommandHost& host, const CommandArgs&) {
  auto settings = host.settings_store().read_settings();
  if (!settings) return std::unexpected(std::move(settings.error()));
  return settings::settings_to_json(*settings);
}

Reply run_update_settings(const CommandHost& host, const CommandArgs& args) {
  auto patch = args.object("patch");
  if (!patch) return std::unexpected(std::move(patch.error()));
  auto settings = host.settings_store().update_settings(*patch);
  if (!settings) return std::unexpected(std::move(settings.error()));
  return settings::settings_to_json(*settings);
}

// Answers whether the tray icon is present afterwards.
Reply run_set_background_backups(const CommandHost& host, const CommandArgs& args) {
  auto on = args.boolean("on");
  if (!on) return std::unexpected(std::move(on.error()));
  const auto* app = host.app();
  if (!app) return platform::fail("Background mode needs the application window");
  auto present = background::set_background_backups(*app, *on);
  if (!present) return std::unexpected(std::move(present.error()));
  return *present;
}

}  // namespace velmora_flasher::dispatcher
