// The login entry that starts the application with the desktop session: an XDG autostart
// desktop file "<identifier>.desktop" in $XDG_CONFIG_HOME/autostart (else ~/.config/autostart).
// Not callable from pages: the backend switches it itself.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform_webview/plugin.hpp"

namespace platform::webview {

class AutostartPlugin : public Plugin {
 public:
  // `args` follow the executable on the entry's Exec line (for example {"--background"}).
  explicit AutostartPlugin(std::vector<std::string> args);
  std::string_view name() const override { return "autostart"; }
  bool page_accessible() const override { return false; }
  platform::Status initialize(const AppHandle& app) override;

  platform::Result<bool> is_enabled() const;
  platform::Status enable() const;
  platform::Status disable() const;

  // For tests: which executable the entry starts (default: the running one) and where it lives.
  void set_executable(std::filesystem::path executable) { executable_ = std::move(executable); }
  platform::Result<std::filesystem::path> entry_path() const;

 private:
  std::vector<std::string> args_;
  std::filesystem::path executable_;
  std::string app_name_;
  std::string identifier_;
};

// The Exec value for `argv`, quoted by the Desktop Entry rules: an argument with reserved
// characters is put in double quotes with `"`, `` ` ``, `$` and `\` escaped; a `%` is doubled;
// then the string-value escapes are applied (so a backslash ends up as four).
std::string desktop_exec_line(const std::vector<std::string>& argv);

}  // namespace platform::webview
