// A small application for the window tests: assets given as plain text (compressed here),
// a command handler of the test's own, and a watchdog so that no test can hang.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform_webview/webview.hpp"

namespace webview_test {

struct Harness {
  std::map<std::string, std::string> files;           // path -> contents
  std::vector<platform::webview::WindowConfig> windows;
  std::function<bool(const platform::webview::AppHandle&, platform::webview::CommandCall&)> handler;
  std::function<platform::Status(platform::webview::App&)> setup;
  std::function<void(const platform::webview::Window&, platform::webview::WindowEvent&)> window_events;
  std::vector<std::shared_ptr<platform::webview::Plugin>> plugins;
  std::chrono::seconds timeout{20};

  // Filled by run():
  bool timed_out = false;
  int exit_code = -1;
  std::optional<nlohmann::json> report;  // the args of the page's "report" call

  // Builds and runs the application; "report" calls are answered and end the loop with 0
  // (unless the handler takes them itself). Returns false when the build failed.
  bool run(std::string* error = nullptr);

 private:
  std::vector<std::vector<std::uint8_t>> storage_;
};

// Serves one page whose script reports back to the test.
std::string page(const std::string& script);

}  // namespace webview_test
