// Background mode and the tray icon.
#include "background/background_mode.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "background/tray_state.hpp"
#include "dispatcher/command_host.hpp"
#include "platform_webview/plugins/autostart.hpp"
#include "platform_webview/plugins/process.hpp"
#include "platform_webview/tray.hpp"

namespace velmora_flasher::background {

namespace wv = platform::webview;

namespace {

// Gives null when no Tray is registered. The callers check for that: presence then reads as false
// and updates to it are dropped.
Tray* tray_state(const wv::AppHandle& app) { return app.try_state<Tray>(); }

void set_present(const wv::AppHandle& app, bool present) {
  if (auto* tray = tray_state(app)) tray->present = present;
}

bool tray_present(const wv::AppHandle& app) {
  auto* tray = tray_state(app);
  return tray && tray->present.load();
}


}  // namespace

bool background_mode_enabled(const wv::AppHandle& app) {
  return dispatcher::ApplicationHost(app).settings_store().background_mode_enabled();
}

bool create_tray(const wv::AppHandle& app) {
  // An icon with this id may already exist, as when set_background_backups(true) follows a
  // start-up that made one. It is kept, and only the flag is refreshed.
  if (wv::has_tray(app, kTrayId)) {
    set_present(app, true);
    return true;
  }
  wv::TrayConfig config;
  if (auto* tray = tray_state(app)) config.libraries = tray->libraries;
  // Probed before the icon is built. With no library found, the flag goes to false, so that
  // closing the window minimises it.
  if (!wv::indicator_library_available(config.libraries)) {
    set_present(app, false);
    return false;
  }
  config.id = kTrayId;
  config.menu = {{"open", "Open"}, {"quit", "Quit"}};
  config.tooltip = kTrayTooltip;
  config.icon = app.context().default_window_icon;
  config.on_menu = handle_tray_menu;
  bool made = static_cast<bool>(wv::add_tray(app, std::move(config)));
  set_present(app, made);
  return made;
}

// The item ids are those that create_tray puts in the menu, "open" and "quit"; other ids do
// nothing.
void handle_tray_menu(const wv::AppHandle& app, const std::string& item) {
  if (item == "open") {
    if (auto main = app.window("main")) {
      // Each step is tried even when the one before failed.
      (void)main->unminimize();
      (void)main->show();
      (void)main->set_focus();
    }
  } else if (item == "quit") {
    // Exits directly: while the mode is on, on_window_event turns a close request of the main
    // window into a hide or minimise.
    app.exit(0);
  }
}

void hide_main_window(const wv::AppHandle& app) {
  if (auto main = app.window("main")) (void)main->hide();
}

void init_background_mode(const wv::AppHandle& app) {
  init_background_mode(app, wv::ProcessPlugin::own_arguments());
}

void init_background_mode(const wv::AppHandle& app, const std::vector<std::string>& args) {
  if (!background_mode_enabled(app)) return;
  // Comes before the argument check, so an ordinary start with the mode on gets the icon too and
  // keeps its window showing.
  bool tray = create_tray(app);
  // Only the exact argument counts: not a prefix, not another spelling.
  if (std::find(args.begin(), args.end(), "--background") == args.end()) return;
  if (tray) {
    hide_main_window(app);
  } else if (auto main = app.window("main")) {
    (void)main->minimize();
  }
}

void on_window_event(const wv::Window& window, wv::WindowEvent& event) {
  // The cheap tests come first, because background_mode_enabled reads the settings file.
  if (event.kind != wv::WindowEvent::Kind::CloseRequested || window.label() != "main") return;
  auto app = window.app();
  if (!background_mode_enabled(app)) return;
  event.prevent_close();
  if (tray_present(app)) {
    (void)window.hide();
  } else {
    (void)window.minimize();
  }
}

platform::Result<bool> set_background_backups(const wv::AppHandle& app, bool on) {
  auto* autostart = app.plugin<wv::AutostartPlugin>();
  auto failure = [](const std::string& cause) {
    return platform::fail(
        fmt::format("Couldn't change whether the Flasher starts with your computer: {}", cause));
  };
  // Stays false when the plugin is missing or its query fails. Switching on then still tries to
  // enable the entry, while switching off skips the disable and just removes the icon.
  bool enabled = false;
  if (autostart) {
    auto state = autostart->is_enabled();
    enabled = state && *state;
  }
  if (on) {
    if (!enabled) {
      if (!autostart) return failure("the autostart plugin is missing");
      if (auto status = autostart->enable(); !status) return failure(status.error());
    }
    // Reached only with the login entry on. A false here is a successful answer meaning that no
    // icon could be made, not a failure.
    return create_tray(app);
  }
  if (enabled) {
    // A failed disable returns before the icon is touched, so the tray and its flag stay as they
    // were.
    if (auto status = autostart->disable(); !status) return failure(status.error());
  }
  wv::remove_tray(app, kTrayId);
  // Must follow the removal: with the flag still true, a later close could hide the window with no
  // icon to bring it back.
  set_present(app, false);
  return false;
}

}  // namespace velmora_flasher::background
