// Opening URLs in the desktop's browser and showing files in its file manager. Only the
// schemes mailto, tel, http and https are ever opened, whatever the caller asks; the browser
// is started with an argument vector (xdg-open from PATH), never through a shell.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform_webview/plugin.hpp"

namespace platform::webview {

// True for "mailto:", "tel:", "http://" and "https://" URLs (scheme case-insensitive).
bool opener_allows(std::string_view url);

class OpenerPlugin : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  // Page calls: "opener.open_url" {url} -> null; "opener.reveal_item" {path} -> null.
  bool handle(const AppHandle& app, std::string_view command, CommandCall& call) override;

  static platform::Status open_url(std::string_view url);
  // Asks the file manager to show `file` selected in its folder (org.freedesktop.FileManager1
  // over D-Bus), else opens the folder itself.
  static platform::Status reveal(const std::filesystem::path& file);
};

}  // namespace platform::webview
