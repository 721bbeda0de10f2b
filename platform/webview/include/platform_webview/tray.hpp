// Tray icons with a menu, through the desktop's indicator library (libayatana-appindicator3
// or libappindicator3), which is loaded at run time and never linked: a desktop without one
// simply has no tray. Icons are kept by id until removed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform_core/result.hpp"
#include "platform_webview/context.hpp"

namespace platform::webview {

class AppHandle;

struct TrayMenuItem {
  std::string id;
  std::string text;
};

struct TrayConfig {
  std::string id;
  std::vector<TrayMenuItem> menu;
  std::string tooltip;
  std::optional<Icon> icon;
  // Called on the main thread with the id of the chosen menu item.
  std::function<void(const AppHandle&, const std::string& item)> on_menu;
  // The indicator libraries to try, in order.
  std::vector<std::string> libraries{"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
};

// True when one of `libraries` can be opened (lazy binding); the library is closed again.
bool indicator_library_available(const std::vector<std::string>& libraries);

// Main thread only, like everything that builds widgets.
platform::Status add_tray(const AppHandle& app, TrayConfig config);
bool has_tray(const AppHandle& app, std::string_view id);
void remove_tray(const AppHandle& app, std::string_view id);
// Activates a menu item as a click on it would (for tools and tests).
platform::Status activate_tray_item(const AppHandle& app, std::string_view id,
                                    std::string_view item);

}  // namespace platform::webview
