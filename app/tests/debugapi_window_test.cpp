// The debug bridge against a real WebKit page under a private X server: the page answers
// "debug://request" events through the debug_reply command, out of order, or not at all.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "debugapi/debug_api.hpp"
#include "debugapi/pending.hpp"
#include "platform_webview/webview.hpp"
#include "support/debug_request.hpp"
#include "support/window_child.hpp"

namespace velmora_flasher::debugapi {
namespace {
using namespace platform::webview;
using namespace std::chrono_literals;

// The test page: "first" waits until "second" has been answered; "silent" is never answered.
const std::string kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const ipc = window.__VELMORA_IPC__;
let heldFirst = null;
const reply = (id, result) => ipc.invoke("debug_reply", { id, result });
(async () => {
  const handler = ipc.registerCallback(async m => {
    const { id, request } = m.payload;
    const action = request && request.action;
    if (action === "first") { heldFirst = id; return; }
    if (action === "second") {
      await reply(id, { ok: true, answered: "second", id });
      if (heldFirst !== null) await reply(heldFirst, { ok: true, answered: "first", id: heldFirst });
      return;
    }
    if (action === "silent") return;
    if (action === "state") { await reply(id, { ok: true, screen: "welcome", zeta: 1, alpha: [1, 2] }); return; }
    await reply(id, { ok: false, reason: "Unknown action: " + String(action) });
  });
  await ipc.invoke("event.listen", { event: "debug://request", target: "any", handler });
  await ipc.invoke("ready", {});
})();
</script></body></html>)HTML";

using Reply = testing::DebugReply;

// Only a POST carries the body.
Reply http(int port, const std::string& method, const std::string& target, const std::string& body = "") {
  // A POST with no text still sends an empty body, since the string is wrapped in an optional that
  // holds a value. Other methods pass nullopt, so the body argument is ignored for them.
  return testing::debug_request(port, method, target, {"X-Velmora-Flasher-Debug: 1"},
                                method == "POST" ? std::optional<std::string>(body) : std::nullopt);
}

// Runs inside the X server: the application, its debug server and a client thread.
int run_window_session() {
  auto page = testing::single_page_context("Bridge Test", "test.velmora.bridge", kPage);
  Context& context = page.context;

  // Shared between the application, which manages it as state, and the client thread, which polls
  // waiting(). Being declared before the server and the threads, it also outlives the raw pointer
  // kept in the API context below.
  auto pending = std::make_shared<Pending>();
  httplib::Server server;
  std::thread serving, client;
  nlohmann::json results = nlohmann::json::object();

  Builder builder;
  builder.manage(pending);
  builder.invoke_handler([&](const AppHandle& app, CommandCall& call) {
    if (call.name == "debug_reply") {
      debug_reply(app.state<Pending>(), call.args["id"].get<std::uint64_t>(), call.args["result"]);
      call.responder.resolve(nullptr);
      return true;
    }
    // The page sends ready after its event.listen call has been answered, so the listener exists
    // before the first HTTP request can raise an event. Names other than these two are left
    // unhandled.
    if (call.name != "ready") return false;
    call.responder.resolve(nullptr);
    auto api = std::make_shared<DebugApiContext>();
    api->app_version = "0.0.1";
    api->pending = &app.state<Pending>();
    api->emit = [app](std::string_view event, nlohmann::json payload) { return app.emit(event, std::move(payload)); };
    // Short, so that the silent request costs about two seconds. The elapsed time is checked
    // against the same 2000 ms in the test body.
    api->reply_limit = 2000ms;
    // The routes are configured before the port is known, so they share this cell. It is filled
    // right after binding and before the listening thread starts, so no request is served while it
    // still holds 0.
    auto bound = std::make_shared<std::uint16_t>(0);
    configure_debug_server(server, api, bound);
    const int port = server.bind_to_any_port("127.0.0.1");
    *bound = static_cast<std::uint16_t>(port);
    serving = std::thread([&] { server.listen_after_bind(); });
    // The requests block until the page answers, and those answers come back through this same
    // handler. They therefore run on a thread of their own while the handler returns. The app
    // handle and the port are copied because they belong to this call, while the captured
    // references are to locals of the session.
    client = std::thread([&, app, port] {
      while (!server.is_running()) std::this_thread::sleep_for(1ms);
      const auto state = http(port, "GET", "/state");
      results["state"] = {state.status, state.body};
      Reply first, second;
      // The page holds "first" back until "second" is answered, so both must be in flight
      // together. The wait for a pending entry before starting the second thread makes "first"
      // take the lower id.
      std::thread a([&] { first = http(port, "POST", "/action", R"({"action":"first"})"); });
      while (pending->waiting() == 0) std::this_thread::sleep_for(1ms);
      std::thread b([&] { second = http(port, "POST", "/action", R"({"action":"second"})"); });
      a.join();
      b.join();
      results["first"] = {first.status, first.body};
      results["second"] = {second.status, second.body};
      const auto start = std::chrono::steady_clock::now();
      const auto silent = http(port, "POST", "/action", R"({"action":"silent"})");
      results["silent"] = {silent.status, silent.body};
      results["silent_ms"] =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      const auto other = http(port, "POST", "/action", R"({"action":"jump"})");
      results["other"] = {other.status, other.body};
      // Read after the last answer: the timed-out request must have left the pending set as well,
      // although no reply came for it.
      results["waiting"] = pending->waiting();
      app.run_on_main([app] { app.exit(0); });
    });
    return true;
  });
  const int code = testing::build_and_run(std::move(builder), std::move(context), 40);
  // The client goes first because its requests need a running server. Stopping the server then
  // lets listen_after_bind return so that its thread can be joined. The joinable checks cover a
  // page that never sent ready, in which case neither thread was started.
  if (client.joinable()) client.join();
  server.stop();
  if (serving.joinable()) serving.join();
  testing::write_window_results("VELMORA_BRIDGE", results);
  return code;
}

TEST(DebugBridgeWindow, APageAnswersByIdOutOfOrderOrNotAtAll) {
  // The test binary starts itself again with a filter naming this test. In that child the check is
  // true, so it runs the session and exits with its code; the expectations below are reached in
  // the parent alone.
  if (testing::in_window_child("VELMORA_BRIDGE")) std::exit(run_window_session());
  const auto child = testing::run_window_child("VELMORA_BRIDGE", "DebugBridgeWindow.*", std::chrono::seconds(90));
  const auto& results = child.results;
  ASSERT_TRUE(testing::child_finished(child));

  // The keys come out sorted, although the page sent ok first, because nlohmann::json orders
  // object keys by name.
  EXPECT_EQ(results["state"], (nlohmann::json{200, R"({"alpha":[1,2],"ok":true,"screen":"welcome","zeta":1})"}));
  // Ids follow the order of the requests; each answer reached its own request.
  EXPECT_EQ(results["first"], (nlohmann::json{200, R"({"answered":"first","id":1,"ok":true})"}));
  EXPECT_EQ(results["second"], (nlohmann::json{200, R"({"answered":"second","id":2,"ok":true})"}));
  EXPECT_EQ(results["silent"],
            (nlohmann::json{504, R"({"ok":false,"reason":"The Flasher window did not answer in time."})"}));
  EXPECT_GE(results["silent_ms"].get<int>(), 2000);
  // A refusal by the page is still an answer, so the status stays 200 and the body carries ok
  // false. The silent request differs: it gets 504.
  EXPECT_EQ(results["other"], (nlohmann::json{200, R"({"ok":false,"reason":"Unknown action: jump"})"}));
  EXPECT_EQ(results["waiting"], 0);
}

}  // namespace
}  // namespace velmora_flasher::debugapi
