// The child runs of the window tests.
#include "support/window_child.hpp"

#include <glib.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform_process/run.hpp"
#include "platform_testing/brotli_asset.hpp"

namespace velmora_flasher::testing {

// Lets a window test run itself again as a child process and collect what its page reported. In
// the parent, run_window_child starts the same executable under a private X server, with variables
// that mark it as the child and name a results file. The child recognises itself with
// in_window_child, can build a one-page application and run it under a watchdog, and writes its
// results as JSON. The parent reads them back, and child_finished turns both parts into one
// assertion.
SinglePage single_page_context(const std::string& product, const std::string& identifier, std::string_view page) {
  SinglePage app;
  app.compressed = platform::testing::brotli_compress(page);
  auto& context = app.context;
  context.product_name = product;
  context.version = "0.0.1";
  context.identifier = identifier;
  // A moved vector keeps its buffer, so the asset stays valid when the result is moved.
  context.assets.add("/index.html", app.compressed);
  platform::webview::WindowConfig main;
  main.label = "main";
  main.title = product;
  context.windows.push_back(main);
  return app;
}

bool in_window_child(const std::string& tag) {
  const char* child = std::getenv((tag + "_CHILD").c_str());
  return child != nullptr && std::string(child) == "1";
}

WindowChild run_window_child(const std::string& tag, const std::string& gtest_filter, std::chrono::seconds limit,
                             const std::vector<std::pair<std::string, std::string>>& extra_env) {
  std::string pattern = "/tmp/velmora-window-XXXXXX";
  // Starts out as a failure, so that the early return below already carries an error.
  WindowChild child{platform::fail("no temporary directory"), nlohmann::json()};
  if (::mkdtemp(pattern.data()) == nullptr) return child;
  const std::string dir = pattern;
  const std::string results_path = dir + "/results.json";
  // The filter picks the test to run in the child; without the _CHILD mark set below, that test
  // could not tell that it is the child and would start another one.
  platform::process::Command command{
      .program = VELMORA_SOURCE_DIR "/platform/webview/tests/with-xvfb",
      .args = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + gtest_filter}};
  command.set_env = {{tag + "_CHILD", "1"}, {tag + "_RESULTS", results_path},
                     {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"}, {"XDG_DATA_HOME", dir + "/data"},
                     {"XDG_CONFIG_HOME", dir + "/config"}, {"XDG_CACHE_HOME", dir + "/cache"}};
  command.set_env.insert(command.set_env.end(), extra_env.begin(), extra_env.end());
  command.time_limit = limit;
  child.outcome = platform::process::run(command);
  std::ifstream in(results_path);
  // With exceptions off, a missing or broken file gives a discarded value, which is not an object
  // and so fails in child_finished.
  child.results = nlohmann::json::parse(in, nullptr, false);
  std::filesystem::remove_all(dir);
  return child;
}

void write_window_results(const std::string& tag, const nlohmann::json& results) {
  const char* path = std::getenv((tag + "_RESULTS").c_str());
  if (path != nullptr) std::ofstream(path) << results.dump();
}

int run_with_watchdog(platform::webview::App& app, unsigned seconds) {
  const guint watchdog = g_timeout_add_seconds(
      seconds, [](gpointer data) -> gboolean {
        static_cast<platform::webview::AppHandle*>(data)->exit(99);
        return G_SOURCE_REMOVE;
      },
      const_cast<platform::webview::AppHandle*>(&app.handle()));
  const int code = app.run();
  // Code 99 means that the watchdog fired and its source removed itself by its return value;
  // removing it again would make GLib complain about an unknown source.
  if (code != 99) g_source_remove(watchdog);
  return code;
}

int build_and_run(platform::webview::Builder builder, platform::webview::Context context, unsigned seconds) {
  auto app = std::move(builder).build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
    // Differs from the watchdog's 99, so the parent can tell a failed build from a hang.
    return 3;
  }
  return run_with_watchdog(*app, seconds);
}

::testing::AssertionResult child_finished(const platform::Result<platform::process::Outcome>& outcome,
                                          const nlohmann::json& results) {
  // Checked from the outside in: whether the child ran at all, then its exit code, then its
  // results, so that the message names the earliest cause.
  if (!outcome) return ::testing::AssertionFailure() << outcome.error();
  if (outcome->exit_code != 0) {
    return ::testing::AssertionFailure() << "exit code " << outcome->exit_code << "\n" << outcome->out << outcome->err;
  }
  if (!results.is_object()) return ::testing::AssertionFailure() << "no results\n" << outcome->err;
  return ::testing::AssertionSuccess();
}

// Returns false without answering when the call is another command, which leaves the answer to the
// caller.
bool keep_report(platform::webview::CommandCall& call, nlohmann::json& report) {
  if (call.name != "report") return false;
  report = call.args;
  call.responder.resolve(nullptr);
  return true;
}

bool take_report(const platform::webview::AppHandle& app, platform::webview::CommandCall& call,
                 nlohmann::json& report) {
  if (!keep_report(call, report)) return false;
  // Reached only after the page's call has been resolved; other commands leave the application
  // running.
  app.exit(0);
  return true;
}

}  // namespace velmora_flasher::testing
