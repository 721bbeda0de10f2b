// The fixed description of an application that the framework is given once: identity,
// windows to create at start-up, embedded assets, default window icon and plugin settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform_webview/assets.hpp"
#include "platform_webview/window.hpp"

namespace platform::webview {

struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // 8-bit RGBA rows from the top, width*height*4 bytes
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // HTTPS URLs of the signed update manifest
  std::string pubkey;                  // base64 of a minisign public-key file
};

struct Context {
  std::string product_name;  // also the default window title
  std::string version;       // Semantic Versioning text
  std::string identifier;    // reverse-DNS; names the per-user directories
  std::string description;
  std::vector<WindowConfig> windows;  // created when the event loop is ready, in this order
  AssetSet assets;
  std::optional<Icon> default_window_icon;
  UpdaterConfig updater;
  // Labels of the windows whose application pages get the command channel.
  std::vector<std::string> channel_windows{"main"};
};

}  // namespace platform::webview
