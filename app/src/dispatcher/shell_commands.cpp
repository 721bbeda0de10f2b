// Bodies of the application shell's own commands: settings, background mode and the WiFi-name
// permission.
#include "background/background_mode.hpp"
#include "dispatcher/command_bodies.hpp"
#include "platform_core/try.hpp"
#include "settings/settings_json.hpp"

namespace velmora_flasher::dispatcher {

// Other platforms need a permission before WiFi names can be listed; this one needs none.
Reply run_allow_wifi_names(const CommandHost&, const CommandArgs&) {
  return nullptr;
}

Reply run_read_settings(const CommandHost& host, const CommandArgs&) {
  auto settings = TRY(host.settings_store().read_settings());
  return settings::settings_to_json(settings);
}

Reply run_update_settings(const CommandHost& host, const CommandArgs& args) {
  auto patch = TRY(args.object("patch"));
  auto settings = TRY(host.settings_store().update_settings(patch));
  return settings::settings_to_json(settings);
}

// Answers whether the tray icon is present afterwards.
Reply run_set_background_backups(const CommandHost& host, const CommandArgs& args) {
  auto on = TRY(args.boolean("on"));
  const auto* app = host.app();
  if (!app) return platform::fail("Background mode needs the application window");
  auto present = TRY(background::set_background_backups(*app, on));
  return present;
}

}  // namespace velmora_flasher::dispatcher
