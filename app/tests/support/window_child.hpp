// Window tests run their application in a child copy of the test executable inside a private
// X server, and read back the JSON the child wrote. `tag` names the environment variables
// "<tag>_CHILD" (set to "1" in the child) and "<tag>_RESULTS" (the file for the JSON).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <cstdint>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform_core/result.hpp"
#include "platform_process/command.hpp"
#include "platform_webview/builder.hpp"
#include "platform_webview/context.hpp"

namespace velmora_flasher::testing {

// True inside the child run.
bool in_window_child(const std::string& tag);

struct WindowChild {
  platform::Result<platform::process::Outcome> outcome;
  nlohmann::json results;  // discarded (not an object) when the child wrote nothing readable
};

// Runs the tests matching `gtest_filter` again under tests/with-xvfb, with the XDG folders in
// a temporary directory that is removed afterwards, and `extra_env` set besides.
WindowChild run_window_child(const std::string& tag, const std::string& gtest_filter, std::chrono::seconds limit,
                             const std::vector<std::pair<std::string, std::string>>& extra_env = {});

// Success when the child ran, ended with 0 and wrote a JSON object; otherwise what it printed.
::testing::AssertionResult child_finished(const platform::Result<platform::process::Outcome>& outcome,
                                          const nlohmann::json& results);
inline ::testing::AssertionResult child_finished(const WindowChild& child) {
  return child_finished(child.outcome, child.results);
}

// In the child: the page's "report" command keeps its arguments as `report` and is answered.
// True when `call` was that command.
bool keep_report(platform::webview::CommandCall& call, nlohmann::json& report);

// keep_report, and the application ends at once.
bool take_report(const platform::webview::AppHandle& app, platform::webview::CommandCall& call,
                 nlohmann::json& report);

// In the child: writes the results for the parent to read.
void write_window_results(const std::string& tag, const nlohmann::json& results);

// A test application with one window, "main", titled `product`, whose index page is `page`,
// stored compressed as the real assets are. The context's asset refers to `compressed`: keep
// this object for as long as the application runs.
struct SinglePage {
  std::vector<std::uint8_t> compressed;
  platform::webview::Context context;
};
SinglePage single_page_context(const std::string& product, const std::string& identifier, std::string_view page);

// Runs the application; after `seconds` it is ended with exit code 99.
int run_with_watchdog(platform::webview::App& app, unsigned seconds);

// Builds the application and runs it with the watchdog; a failed build is printed and gives 3.
int build_and_run(platform::webview::Builder builder, platform::webview::Context context, unsigned seconds);

}  // namespace velmora_flasher::testing
