// The drone commands as the window calls them, through the real command host under a private
// X server: probes and the Tailscale endpoints against a fake daemon on 127.0.0.1, and device
// windows in the real window layer, whose outside page cannot reach the command channel.
#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "devices/device_window.hpp"
#include "platform_testing/loopback_server.hpp"
#include "platform_testing/tool_run.hpp"
#include "platform_webview/webview.hpp"
#include "startup/startup.hpp"
#include "support/window_child.hpp"

namespace velmora_flasher {
namespace {
using namespace platform::webview;

// The expected strings pin three rules: ASCII letters, digits and dashes stay, case is kept, and
// each other character becomes a dash of its own, with no merging of neighbours. An empty title
// still yields the bare prefix.
TEST(DeviceWindowLabel, ReplacesEveryOtherCharacterWithOneDash) {
  EXPECT_EQ(devices::device_window_label("velmora-01"), "device-velmora-01");
  EXPECT_EQ(devices::device_window_label("Drone 1.2"), "device-Drone-1-2");
  EXPECT_EQ(devices::device_window_label(""), "device-");
  // Labels are not unique per title: different titles can map to the same label. The window
  // session below relies on this when it opens "velmora-01" and then "velmora.01".
  EXPECT_EQ(devices::device_window_label("a.b"), devices::device_window_label("a-b"));
  // Replacement counts code points, not bytes: the two-byte letter gives one dash after the dash
  // already in the title.
  EXPECT_EQ(devices::device_window_label("Drohne-\xc3\xbc"), "device-Drohne--");
  // The four-byte emoji gives one dash and the exclamation mark another, so the prefix ends up
  // followed by two more dashes.
  EXPECT_EQ(devices::device_window_label("\xf0\x9f\x9a\x81!"), "device---");
}

// The page calls every drone command and reports what it got back, in order.
std::string page(const std::string& daemon) {
  // The daemon address is spliced unescaped into a JavaScript string literal, so it must hold no
  // quote or backslash. `settle` turns a rejected call into a value, so one failing command does
  // not stop those after it. The status reply is stringified so that the test can compare its
  // exact text. `inspect` is sent before `report` because the report handler waits for the
  // inspection's result before it ends the application.
  return R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const ipc = window.__VELMORA_IPC__;
const daemon = ")HTML" + daemon + R"HTML(";
async function settle(name, args) {
  try { return { ok: true, value: await ipc.invoke(name, args) }; }
  catch (e) { return { ok: false, error: String(e) }; }
}
(async () => {
  const out = {};
  out.probe = await settle("probe_device", { url: daemon });
  out.probeDead = await settle("probe_device", { url: "http://127.0.0.1:1" });
  out.probeList = await settle("probe_devices", { urls: [daemon, "http://127.0.0.1:1", daemon] });
  out.probeBadArgs = await settle("probe_devices", { urls: "http://a" });
  const status = await settle("tailscale_status", { url: daemon });
  out.status = status.ok ? JSON.stringify(status.value) : status.error;
  out.statusDead = await settle("tailscale_status", { url: "http://127.0.0.1:1" });
  out.login = await settle("tailscale_login", { url: daemon });
  out.control = await settle("set_device_control_server", { url: daemon, controlServer: "https://hs.example" });
  out.controlNoScheme = await settle("set_device_control_server", { url: "drone.local", controlServer: "" });
  out.open = await settle("open_device_window", { url: daemon + "/dashboard", title: "velmora-01" });
  out.badUrl = await settle("open_device_window", { url: "velmora-01.local", title: "Drone 1.2" });
  await new Promise(r => setTimeout(r, 500));
  out.again = await settle("open_device_window", { url: "not a url at all", title: "velmora.01" });
  await ipc.invoke("inspect", {});
  await ipc.invoke("report", out);
})();
</script></body></html>)HTML";
}

// Shared between the fake daemon's handlers, the inspection thread and the final collection, so
// each access takes the lock. An empty `dashboard_report` means the dashboard page has not called
// back yet.
struct Seen {
  std::mutex lock;
  std::vector<std::string> requests;
  std::optional<std::string> dashboard_report;
};

// Runs in the child process: serves the fake daemon, drives the page to its end and writes what
// was seen as JSON for the parent test to check. The return value becomes the child's exit code.
int run_window_session() {
  platform::testing::LoopbackServer daemon;
  Seen seen;
  // Records a line such as "PUT /api/tailscale/control {...}". It takes the lock itself, so a
  // handler must not already hold it when calling.
  auto note = [&](const httplib::Request& req) {
    std::lock_guard hold(seen.lock);
    seen.requests.push_back(req.method + " " + req.path + " " + req.body);
  };
  daemon->Get("/healthz", [&](const httplib::Request& req, httplib::Response& res) {
    note(req);
    res.set_content("ok\n", "text/plain");
  });
  daemon->Get("/api/tailscale", [&](const httplib::Request& req, httplib::Response& res) {
    note(req);
    res.set_content(R"({"dnsName":"hawk.fleet.ts.net.","loggedIn":true})", "application/json");
  });
  daemon->Post("/api/tailscale/connection", [&](const httplib::Request& req, httplib::Response& res) {
    note(req);
    res.set_content(R"({"authURL":"https://login.example/a/1"})", "application/json");
  });
  daemon->Put("/api/tailscale/control", [&](const httplib::Request& req, httplib::Response& res) {
    note(req);
    res.set_content("{}", "application/json");
  });
  // The drone's dashboard tells its own server what it can see of the application.
  daemon->Get("/dashboard", [](const httplib::Request&, httplib::Response& res) {
    // `typeof` yields the text "undefined" for a missing global instead of throwing, and the `&&`
    // chain does the same when `webkit` or its handlers are absent. The answers travel as query
    // parameters to `/report`.
    res.set_content(R"(<!doctype html><title>dash</title><script>
      const has = {
        ipc: typeof window.__VELMORA_IPC__,
        deliver: typeof window.__VELMORA_IPC_DELIVER__,
        handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora),
      };
      fetch("/report?" + new URLSearchParams(has));
    </script>)", "text/html");
  });
  daemon->Get("/report", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard hold(seen.lock);
    seen.dashboard_report = req.get_param_value("ipc") + "," + req.get_param_value("deliver") + "," +
                            req.get_param_value("handler");
    res.set_content("ok", "text/plain");
  });
  daemon.start();
  // Trailing slashes are removed because the page appends "/dashboard", and because the parent
  // compares this exact string with the probe results and the window's address.
  std::string base = daemon.url("");
  while (base.ends_with('/')) base.pop_back();

  const std::string html = page(base);
  auto page = testing::single_page_context("Drone Commands Test", "test.velmora.drones", html);
  Context& context = page.context;
  // The device window's label is left out of this list; the dashboard's three "undefined" answers
  // check the effect.
  context.channel_windows = {"main"};

  nlohmann::json report;
  nlohmann::json inspected;
  Builder builder;
  builder.invoke_handler([&](const AppHandle& app, CommandCall& call) {
    if (call.name == "inspect") {
      // Answered at once, so the page can go on to send its report while the inspection is still
      // running.
      call.responder.resolve(nullptr);
      // Off the main thread: the window calls wait for it, and xwininfo asks the X server.
      spawn([&, app] {
        // Waits up to about ten seconds for the dashboard to call back, then inspects anyway, so a
        // silent dashboard shows up as a failed comparison and not as a hang.
        for (int i = 0; i < 100; ++i) {
          {
            // The inner block frees the lock before the sleep; holding it would block the
            // `/report` handler this loop is waiting for.
            std::lock_guard hold(seen.lock);
            if (seen.dashboard_report) break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        inspected["labels"] = nlohmann::json::array();
        for (const auto& w : app.windows()) inspected["labels"].push_back(w.label());
        if (auto device = app.window("device-velmora-01")) {
          if (auto state = device->state()) {
            inspected["uri"] = state->uri;
            inspected["width"] = state->width;
            inspected["height"] = state->height;
          }
        }
        inspected["xwininfo"] = platform::testing::run_tool({"xwininfo", "-name", "velmora-01"}).output;
      });
      return true;
    }
    if (testing::keep_report(call, report)) {
      spawn([&, app] {
        // Wait for the inspection to finish (it ends by filling the X window's geometry).
        for (int i = 0; i < 100 && !inspected.contains("xwininfo"); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        app.exit(0);
      });
      return true;
    }
    // Everything except the two test commands goes to the application's own handler, which is what
    // the page's calls exercise.
    return startup::invoke_handler(app, call);
  });
  const int code = testing::build_and_run(std::move(builder), std::move(context), 60);
  nlohmann::json results{{"page", report}, {"inspected", inspected}};
  {
    std::lock_guard hold(seen.lock);
    results["requests"] = seen.requests;
    // The fallback text makes a missing callback readable in the failed comparison.
    results["dashboard"] = seen.dashboard_report.value_or("never reported");
  }
  // The parent process has no other way to learn the address the child's server was given.
  results["base"] = base;
  testing::write_window_results("VELMORA_DRONES", results);
  return code;
}

TEST(DroneCommandsWindow, RunThroughTheRealCommandHost) {
  // This test runs twice. The parent starts a child filtered to this suite, and the child leaves
  // here through `std::exit` without reaching the assertions. Renaming the suite means changing
  // the filter below as well.
  if (testing::in_window_child("VELMORA_DRONES")) std::exit(run_window_session());
  const auto child = testing::run_window_child("VELMORA_DRONES", "DroneCommandsWindow.*", std::chrono::seconds(120));
  const auto& r = child.results;
  ASSERT_TRUE(testing::child_finished(child));
  const auto& p = r["page"];
  const std::string base = r["base"];

  EXPECT_EQ(p["probe"], (nlohmann::json{{"ok", true}, {"value", "127.0.0.1"}})) << p.dump();
  // An unreachable device is a successful call with a null value, not an error.
  EXPECT_EQ(p["probeDead"], (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  // The dead address is dropped, while the duplicate live one is kept.
  EXPECT_EQ(p["probeList"], (nlohmann::json{{"ok", true}, {"value", {base, base}}}));
  EXPECT_EQ(p["probeBadArgs"]["ok"], false);
  EXPECT_NE(p["probeBadArgs"]["error"].get<std::string>().find("invalid args `urls` for command `probe_devices`"),
            std::string::npos);
  // `loggedIn` comes back as `connected`, and the final dot of the daemon's `dnsName` is removed.
  EXPECT_EQ(p["status"], R"({"connected":true,"name":"hawk.fleet.ts.net"})");
  EXPECT_EQ(p["statusDead"]["error"], "Couldn't reach the device \xe2\x80\x94 it may still be booting. Try again in a minute.");
  EXPECT_EQ(p["login"], (nlohmann::json{{"ok", true}, {"value", "https://login.example/a/1"}}));
  EXPECT_EQ(p["control"], (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(p["controlNoScheme"]["error"],
            "The device couldn't start Tailscale sign-in. Open the device page to set it up there.");
  EXPECT_EQ(p["open"], (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(p["badUrl"], (nlohmann::json{{"ok", false}, {"error", "Not a valid address: relative URL without a base"}}));
  // The second call for the same label only focuses the window: its URL is not even parsed.
  EXPECT_EQ(p["again"], (nlohmann::json{{"ok", true}, {"value", nullptr}}));

  const auto& w = r["inspected"];
  // Exactly two windows: the rejected address left no "device-Drone-1-2" behind, and the repeated
  // label created no second device window.
  EXPECT_EQ(w["labels"], (nlohmann::json{"main", "device-velmora-01"}));
  EXPECT_EQ(w["uri"], base + "/dashboard");
  EXPECT_EQ(w["width"], 1100);
  EXPECT_EQ(w["height"], 760);
  // The X server's own measurement must agree with the width the window layer reports.
  EXPECT_NE(w["xwininfo"].get<std::string>().find("Width: 1100"), std::string::npos) << w["xwininfo"];
  EXPECT_EQ(r["dashboard"], "undefined,undefined,undefined");

  const auto requests = r["requests"];
  // Searches the whole list, so the request's position does not matter. The page passed no key,
  // yet the body carries an empty `authKey`.
  EXPECT_NE(std::find(requests.begin(), requests.end(),
                      R"(PUT /api/tailscale/control {"authKey":"","controlServer":"https://hs.example"})"),
            requests.end())
      << requests.dump();
}

}  // namespace
}  // namespace velmora_flasher
