// The GUI process's own command host, with the managed states registered as the start-up
// registers them: every command that needs a state finds it (under a private X server, since
// building the application opens the display).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "background/tray_state.hpp"
#include "cloud/cloud_state.hpp"
#include "debugapi/pending.hpp"
#include "dispatcher/command_host.hpp"
#include "dispatcher/dispatch_command.hpp"
#include "flasher_ops/backup/in_flight.hpp"
#include "flasher_ops/flash/flasher_state.hpp"
#include "platform_testing/loopback_server.hpp"
#include "platform_webview/webview.hpp"
#include "startup/card_writes.hpp"
#include "startup/startup.hpp"
#include "support/window_child.hpp"

namespace velmora_flasher {
namespace {
using namespace std::chrono_literals;
namespace wv = platform::webview;

constexpr const char* kTag = "VELMORA_HOST";

// One call through the real dispatcher entry; waits for a task command's answer.
nlohmann::json call(const wv::AppHandle& app, const std::string& name, nlohmann::json args) {
  auto answer = std::make_shared<std::promise<platform::Result<nlohmann::ordered_json>>>();
  auto future = answer->get_future();
  wv::CommandCall command{.name = name,
                          .args = std::move(args),
                          .window = "main",
                          .responder = wv::Responder(name, [answer](platform::Result<nlohmann::ordered_json> outcome) {
                            answer->set_value(std::move(outcome));
                          })};
  if (!dispatcher::dispatch_command(app, command)) return "not handled";
  if (future.wait_for(10s) != std::future_status::ready) return "no answer";
  auto outcome = future.get();
  if (!outcome) return nlohmann::json{{"error", outcome.error()}};
  return nlohmann::json{{"ok", nlohmann::json::parse(outcome->dump())}};
}

int run_session() {
  wv::Context context;
  context.product_name = "Host Test";
  context.version = "0.0.1";
  context.identifier = "test.velmora.host";
  wv::Builder builder;
  startup::manage_application_states(builder, std::make_shared<startup::CardWrites>());
  auto app = std::move(builder).build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
    return 3;
  }
  const wv::AppHandle& handle = app->handle();
  const dispatcher::ApplicationHost host(handle);
  nlohmann::json results;
  results["found"] = {host.state<flasher_ops::flash::FlasherState>() != nullptr,
                      host.state<cloud::CloudState>() != nullptr, host.state<background::Tray>() != nullptr,
                      host.state<debugapi::Pending>() != nullptr, host.state<startup::CardWrites>() != nullptr,
                      host.state<flasher_ops::backup::InFlight>() != nullptr};
  results["cloud_account"] = call(handle, "cloud_account", nlohmann::json::object());
  results["cloud_sign_out"] = call(handle, "cloud_sign_out", nlohmann::json::object());
  results["debug_reply"] = call(handle, "debug_reply", {{"id", 7}, {"result", nullptr}});
  results["cancel_flash"] = call(handle, "cancel_flash", nlohmann::json::object());
  // A drone's daemon on loopback for backup_device, which needs the in-flight set. No tailnet
  // lists it, so the command (having found its state) refuses without asking it.
  platform::testing::LoopbackServer drone;
  std::atomic<int> asked{0};
  drone->Get("/api/backup", [&asked](const httplib::Request&, httplib::Response& res) {
    ++asked;
    res.set_content(R"({"format":1,"created":"2026-12-01T10:00:00Z","hostname":"hawk"})", "application/json");
  });
  drone.start();
  results["drone_url"] = drone.url("");
  results["backup_device"] = call(handle, "backup_device", {{"url", drone.url("")}});
  results["drone_asked"] = asked.load();
  testing::write_window_results(kTag, results);
  std::fflush(nullptr);
  // The event loop never ran: end here rather than wind down a run time that nothing waits on.
  std::_Exit(0);
}

TEST(ApplicationHostWindow, EveryRegisteredStateReachesItsCommands) {
  if (testing::in_window_child(kTag)) std::exit(run_session());
  const auto child = testing::run_window_child(kTag, "ApplicationHostWindow.*", std::chrono::seconds(60));
  ASSERT_TRUE(testing::child_finished(child));
  const auto& results = child.results;

  EXPECT_EQ(results["found"], (nlohmann::json{true, true, true, true, true, true}));
  // Nobody is signed in: the account is null, and signing out is harmless.
  EXPECT_EQ(results["cloud_account"], (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ(results["cloud_sign_out"], (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ(results["debug_reply"], (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ(results["cancel_flash"], (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ(results["backup_device"]["error"],
            results["drone_url"].get<std::string>() +
                " isn't a device on your tailnet — can't tell whose backup it would send")
      << results["backup_device"];
  EXPECT_EQ(results["drone_asked"], 0);
}

}  // namespace
}  // namespace velmora_flasher
