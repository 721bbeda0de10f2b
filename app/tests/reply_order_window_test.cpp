// Replies and events as a real WebKit page receives them, under a private X server: records
// keep the key order of their writers all the way through the dispatcher and the channel.
#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dispatcher/command_host.hpp"
#include "flasher/flash_image_job.hpp"
#include "flasher_ops/flash/progress.hpp"
#include "platform_process/run.hpp"
#include "platform_webview/webview.hpp"
#include "startup/startup.hpp"
#include "support/window_child.hpp"

namespace velmora_flasher {
namespace {
using namespace platform::webview;

// The page sees objects, not text: it reports their keys and their JSON.stringify form, which
// follows the order in which the keys arrived.
const std::string kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const ipc = window.__VELMORA_IPC__;
async function settle(p) {
  try { return { ok: true, value: await p }; } catch (e) { return { ok: false, error: String(e) }; }
}
(async () => {
  const out = {};
  const boards = await settle(ipc.invoke("list_boards", {}));
  if (boards.ok) {
    out.firstBoard = JSON.stringify(boards.value[0]);
    out.boardShapes = [...new Set(boards.value.map(b => Object.keys(b).join(",")))];
  } else {
    out.boardsError = boards.error;
  }
  // Keys of the patch in another order than the record's.
  const patched = await settle(ipc.invoke("update_settings",
      { patch: { board: "rpi", authKeyWrittenTo: { at: "2026-01-02T03:04:05Z", hostname: "hawk" } } }));
  if (!patched.ok) out.patchError = patched.error;
  const settings = await settle(ipc.invoke("read_settings", {}));
  if (settings.ok) {
    out.settingsKeys = Object.keys(settings.value);
    out.keyWrite = JSON.stringify(settings.value.authKeyWrittenTo);
  } else {
    out.settingsError = settings.error;
  }
  const progress = ipc.registerCallback(async m => {
    out.progress = JSON.stringify(m.payload);
    await ipc.invoke("report", out);
  });
  await ipc.invoke("event.listen", { event: "flasher:flash-progress", target: "any", handler: progress });
  await ipc.invoke("emit_progress", {});
})();
</script></body></html>)HTML";

// Runs inside the X server: the real command handler, plus two calls of the test's own.
int run_window_session() {
  auto page = testing::single_page_context("Order Test", "test.velmora.order", kPage);
  Context& context = page.context;

  // The handler below captures this by reference and fills it on the session's loop, so it has to
  // outlive build_and_run; it is written out only once that call has returned.
  nlohmann::json report;
  Builder builder;
  builder.invoke_handler([&](const AppHandle& app, CommandCall& call) {
    // The test's own two calls are tried first, and any other name falls through to the
    // application's handler, so list_boards, update_settings and read_settings get the replies the
    // real program gives.
    if (testing::take_report(app, call, report)) return true;
    if (call.name == "emit_progress") {
      // As the flash job reports a step of the write.
      flasher_ops::flash::ProgressSink sink(dispatcher::window_emitter(std::make_shared<dispatcher::ApplicationHost>(app)),
                                            nullptr);
      // The page registers its listener and awaits that reply before it invokes emit_progress, so
      // this event already has a receiver. The five values come back in the order checked at the
      // end of the test.
      sink.emit(flasher_ops::flash::FlashProgressPayload{flasher_ops::flash::FlashPhase::Writing, 5, 10, 50.0, 7});
      // The page ignores this value. Its report is sent from the event callback, not from the code
      // after this reply, so it does not matter which of the two arrives first.
      call.responder.resolve(nullptr);
      return true;
    }
    return startup::invoke_handler(app, call);
  });
  const int code = testing::build_and_run(std::move(builder), std::move(context), 40);
  // Written whatever the exit code is, so the parent has the page's error texts to print even when
  // the session ended badly.
  testing::write_window_results("VELMORA_ORDER", report);
  return code;
}

TEST(ReplyOrderWindow, RecordsReachThePageInTheirKeyOrder) {
  // The same test body runs in two processes. The child, started with this test's own filter, runs
  // the window session and exits here with its code; the parent gets past this line and checks
  // what the child wrote.
  if (testing::in_window_child("VELMORA_ORDER")) std::exit(run_window_session());
  const auto child = testing::run_window_child("VELMORA_ORDER", "ReplyOrderWindow.*", std::chrono::seconds(90));
  const auto& r = child.results;
  ASSERT_TRUE(testing::child_finished(child));

  // The page sets each of these keys only when the matching call was rejected, so the dump shows
  // the reason.
  EXPECT_FALSE(r.contains("boardsError")) << r.dump();
  EXPECT_FALSE(r.contains("patchError")) << r.dump();
  EXPECT_FALSE(r.contains("settingsError")) << r.dump();
  EXPECT_EQ(r["firstBoard"], R"({"id":"rpi","name":"Raspberry Pi","maker":"Raspberry Pi",)"
                             R"("detail":"Pi 3, 4, 5 and Zero 2 W","builtinWifi":true,"beta":false,"tested":true})");
  // The page puts every board's key list into a Set, so a single entry means that all boards have
  // the same keys in the same order. The braces make a JSON array holding one string.
  EXPECT_EQ(r["boardShapes"], (nlohmann::json{"id,name,maker,detail,builtinWifi,beta,tested"}));
  EXPECT_EQ(r["settingsKeys"],
            (nlohmann::json{"ssid",        "hostname",          "wifiPassword",   "controlServer", "authorizedKey",
                            "noWifi",      "telemetry",         "installId",      "flashedHostnames",
                            "tangUrls",    "tangThreshold",     "tangCloud",      "cloudLink",     "authKey",
                            "authKeyWrittenTo", "remoteAccess", "selfHosted",     "headscaleUser", "sshMode",
                            "devicePassword", "fightMode",      "encryption",     "useLocalImage",
                            "localImagePath", "board",          "backgroundBackups"}));
  // The page sent at before hostname; the reply has hostname first, so the order comes from the
  // record's writer and not from the patch.
  EXPECT_EQ(r["keyWrite"], R"({"hostname":"hawk","at":"2026-01-02T03:04:05Z"})");
  // The percent was emitted as 50.0. JavaScript has one number type and prints it as 50.
  EXPECT_EQ(r["progress"], R"({"phase":"writing","bytes_processed":5,"total_bytes":10,"percent":50,"speed_bps":7})");
}

}  // namespace
}  // namespace velmora_flasher
