// Ending and restarting the application.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform_webview/plugin.hpp"

namespace platform::webview {

class ProcessPlugin : public Plugin {
 public:
  // `busy`, when given, is asked before a restart: while it answers true (for example while a
  // card is being written) the restart waits, checking every 100 ms.
  explicit ProcessPlugin(std::function<bool()> busy = {});
  std::string_view name() const override { return "process"; }
  // Page calls: "process.exit" {code} and "process.restart" {}; neither answers on success.
  bool handle(const AppHandle& app, std::string_view command, CommandCall& call) override;

  void set_busy_check(std::function<bool()> busy);
  // Re-executes the executable this process was started from (its path as it was when the
  // plugin was made, so a new version renamed over it runs) with the arguments it was started with, once `busy`
  // allows it (waiting here: do not call on the main thread while busy). Returns only on
  // failure.
  platform::Status restart(const AppHandle& app);

  // The program's own arguments (argv[1..]), read from /proc/self/cmdline.
  static std::vector<std::string> own_arguments();

  struct Guard;

 private:
  std::shared_ptr<Guard> guard_;
};

// Replaces the process image with `executable` and `args` (argv[0] is the executable). Only
// returns on failure.
platform::Status reexec(const std::string& executable, const std::vector<std::string>& args);

}  // namespace platform::webview
