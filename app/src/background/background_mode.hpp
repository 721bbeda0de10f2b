// Background mode: while the setting backgroundBackups is on, a tray icon brings the window
// back or quits, closing the main window hides it, and the login entry starts the program
// with its window hidden so the background backups go on.
#pragma once

#include <string>
#include <vector>

#include "platform_core/result.hpp"
#include "platform_webview/app_handle.hpp"
#include "platform_webview/window.hpp"

namespace velmora_flasher::background {

inline constexpr const char* kTrayId = "background";
inline constexpr const char* kTrayTooltip = "Velmora Flasher — backing up your drones";

// Whether backgroundBackups is stored as true (read from the settings file at each call).
bool background_mode_enabled(const platform::webview::AppHandle& app);

// Creates the tray icon unless it exists; true when an icon is present afterwards. The
// outcome is stored in the Tray state. Main thread.
bool create_tray(const platform::webview::AppHandle& app);

void handle_tray_menu(const platform::webview::AppHandle& app, const std::string& item);
void hide_main_window(const platform::webview::AppHandle& app);

// Called by the setup hook: with the mode on, create the tray and, when the command line
// holds "--background", hide the main window (minimise it when no tray icon could be made:
// a hidden window without a tray could never be reached again).
void init_background_mode(const platform::webview::AppHandle& app);
// The same with the command-line arguments given (the one above reads the process's own).
void init_background_mode(const platform::webview::AppHandle& app,
                          const std::vector<std::string>& args);

// The window-event handler: a close request of "main" while the mode is on hides the window
// (minimises it without a tray icon) instead of closing it.
void on_window_event(const platform::webview::Window& window, platform::webview::WindowEvent& event);

// The command set_background_backups: switches the login entry and the tray icon; answers
// whether a tray icon is present. Does not write the setting.
platform::Result<bool> set_background_backups(const platform::webview::AppHandle& app, bool on);

}  // namespace velmora_flasher::background
