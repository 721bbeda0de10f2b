// The command channel and events, end to end through a real WebKit page.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "core.hpp"
#include "support/gui_harness.hpp"

using namespace platform::webview;
using webview_test::Harness;
using webview_test::page;

// The page makes its calls one after another, gathers every outcome in one object and sends it
// with "report"; the checks run after the loop has ended.
TEST(Channel, CommandsAnswerOnceWithResultsAndPlainFailureTexts) {
  Harness h;
  nlohmann::json seen_args;
  // Returning true claims the command. Returning false leaves it unclaimed, and the page then gets
  // the "not found" text.
  h.handler = [&](const AppHandle&, CommandCall& call) {
    if (call.name == "echo") {
      call.responder.resolve(call.args);
      return true;
    }
    if (call.name == "no_args") {
      seen_args = call.args;
      call.responder.resolve("fine");
      return true;
    }
    if (call.name == "fail") {
      call.responder.reject("Couldn't reach drone — check it is on");
      return true;
    }
    // The exception's text must reach the page as an ordinary rejection.
    if (call.name == "throws") throw std::runtime_error("The body threw");
    if (call.name == "forgets") return true;  // never answers: the framework must
    if (call.name == "twice") {
      // Only the first answer counts: the page must see 1, and neither the second value nor the
      // late rejection.
      call.responder.resolve(1);
      call.responder.resolve(2);
      call.responder.reject("late");
      return true;
    }
    if (call.name == "later") {
      // The worker answers after the handler has returned, so it needs a responder of its own and
      // not the call reference. Unlike "forgets", this command must not be reported as unanswered
      // while that copy is waiting.
      auto responder = call.responder;
      spawn([responder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        responder.resolve("from a worker");
      });
      return true;
    }
    return false;
  };
  // settle turns a rejection into a plain value, so one failing call doesn't end the sequence. It
  // also records typeof, because failures have to arrive as strings, not Error objects.
  h.files["/index.html"] = page(R"JS(
    const ipc = window.__VELMORA_IPC__;
    async function settle(p) {
      try { return { ok: true, value: await p }; }
      catch (e) { return { ok: false, type: typeof e, error: e }; }
    }
    (async () => {
      const out = {};
      out.frozen = Object.isFrozen(ipc);
      out.echo = await settle(ipc.invoke("echo", { a: 1, b: [true, null, "ü"] }));
      out.noArgs = await settle(ipc.invoke("no_args"));
      out.fail = await settle(ipc.invoke("fail", {}));
      out.throws = await settle(ipc.invoke("throws", {}));
      out.forgets = await settle(ipc.invoke("forgets", {}));
      out.twice = await settle(ipc.invoke("twice", {}));
      out.unknown = await settle(ipc.invoke("no_such_command", {}));
      out.badArgs = await settle(ipc.invoke("echo", [1, 2]));
      out.later = await settle(ipc.invoke("later", {}));
      out.version = await settle(ipc.invoke("app.version", {}));
      out.autostart = await settle(ipc.invoke("autostart.enable", {}));
      out.windowCall = await settle(ipc.invoke("window.close", {}));
      const all = await Promise.all([1, 2, 3, 4, 5].map(i => ipc.invoke("echo", { i })));
      out.parallel = all.map(r => r.i);
      await ipc.invoke("report", out);
    })();
  )JS");
  ASSERT_TRUE(h.run());
  ASSERT_FALSE(h.timed_out);
  // These are ASSERTs because the lines below read through h.report, which has no value if the
  // page never reported.
  ASSERT_TRUE(h.report);
  const auto& r = *h.report;
  EXPECT_TRUE(r["frozen"].get<bool>());
  // nlohmann reads a brace list as an object when each element is a pair starting with a string,
  // and otherwise as an array; so "b" holds an array here.
  EXPECT_EQ(r["echo"], (nlohmann::json{{"ok", true}, {"value", {{"a", 1}, {"b", {true, nullptr, "ü"}}}}}));
  EXPECT_EQ(r["noArgs"]["value"], "fine");
  // Leaving out the arguments must give the handler an empty object, not null.
  EXPECT_EQ(seen_args, nlohmann::json::object());
  EXPECT_EQ(r["fail"], (nlohmann::json{{"ok", false}, {"type", "string"},
                                       {"error", "Couldn't reach drone — check it is on"}}));
  EXPECT_EQ(r["throws"]["error"], "The body threw");
  EXPECT_EQ(r["throws"]["type"], "string");
  EXPECT_EQ(r["forgets"]["error"], "Command forgets ended without an answer");
  EXPECT_EQ(r["twice"], (nlohmann::json{{"ok", true}, {"value", 1}}));
  EXPECT_EQ(r["unknown"]["error"], "Command no_such_command not found");
  EXPECT_EQ(r["badArgs"]["error"], "The arguments of echo must be a JSON object");
  EXPECT_EQ(r["later"]["value"], "from a worker");
  EXPECT_EQ(r["version"]["value"], "1.2.3");
  // The wording tells a refused command from an unknown one: a name the handler merely didn't
  // claim would give "not found", as no_such_command does.
  EXPECT_EQ(r["autostart"]["error"], "autostart.enable is not allowed");
  EXPECT_EQ(r["windowCall"]["error"], "window.close is not allowed");
  // Five calls are open at once. Promise.all keeps the order of the calls, so this shows that each
  // answer went to its own call.
  EXPECT_EQ(r["parallel"], (nlohmann::json{1, 2, 3, 4, 5}));
}

// Two listeners share one event: the first must get all 300 ticks in order, the second exactly the
// five it wants before it leaves.
TEST(Channel, EventsArriveInOrderOnlyAtListenersUntilUnlisten) {
  Harness h;
  h.handler = [&](const AppHandle& app, CommandCall& call) {
    if (call.name != "start") return false;
    call.responder.resolve(nullptr);
    // From a worker, as progress events are sent; then from the main thread.
    spawn([app] {
      // Sent from a worker without pauses, so any reordering on the way to the main thread would
      // show in the page's list.
      for (int i = 0; i < 300; ++i) (void)app.emit("tick", i);
      (void)app.emit("other", "not listened");
      // Must arrive after every tick, although it is sent from another thread: the page reports on
      // "done", and a tick still under way would be missing from the count of 300.
      app.run_on_main([app] { (void)app.emit("done", nlohmann::json{{"last", true}}); });
    });
    return true;
  };
  // Every listener is awaited before "start", so no tick can come too early. The second removes
  // its callback before it awaits event.unlisten, because more ticks may arrive while that request
  // is under way.
  h.files["/index.html"] = page(R"JS(
    const ipc = window.__VELMORA_IPC__;
    const ticks = [], shapes = [], second = [];
    let secondId, secondListener;
    (async () => {
      const tickHandler = ipc.registerCallback(m => {
        ticks.push(m.payload);
        if (shapes.length < 1) shapes.push(Object.keys(m).sort());
      });
      const tickListener = await ipc.invoke("event.listen", { event: "tick", target: "any", handler: tickHandler });
      secondId = ipc.registerCallback(async m => {
        second.push(m.payload);
        if (second.length === 5) {
          ipc.unregisterCallback(secondId);
          await ipc.invoke("event.unlisten", { event: "tick", eventId: secondListener });
        }
      });
      secondListener = await ipc.invoke("event.listen", { event: "tick", target: "any", handler: secondId });
      const doneHandler = ipc.registerCallback(async m => {
        await ipc.invoke("report", { ticks, shapes, second, done: m.payload,
                                     ids: [tickListener, secondListener] });
      });
      await ipc.invoke("event.listen", { event: "done", target: "any", handler: doneHandler });
      await ipc.invoke("start", {});
    })();
  )JS");
  ASSERT_TRUE(h.run());
  ASSERT_FALSE(h.timed_out);
  ASSERT_TRUE(h.report);
  const auto& r = *h.report;
  // The size is asserted first, so the loop doesn't index past the end of a short list.
  ASSERT_EQ(r["ticks"].size(), 300u);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(r["ticks"][i], i) << "event " << i << " out of order";
  // The page sorted the keys, so this checks which fields a message has, not their order.
  EXPECT_EQ(r["shapes"][0], (nlohmann::json{"event", "id", "payload"}));
  EXPECT_EQ(r["second"].size(), 5u);
  EXPECT_EQ(r["done"], (nlohmann::json{{"last", true}}));
  EXPECT_NE(r["ids"][0], r["ids"][1]);
}

// ordered_json keeps keys as written, while plain nlohmann::json sorts them. Passing either the
// reply or the event through the plain type would put "alpha" before "zeta" and fail the test.
TEST(Channel, RepliesAndEventPayloadsKeepTheOrderTheirKeysWereWrittenIn) {
  // Deliberately not in ascending order, at every depth.
  const nlohmann::ordered_json record = {
      {"zeta", 1}, {"alpha", {{"mid", true}, {"beta", nullptr}}}, {"list", {{{"y", 1}, {"x", 2}}}}};
  Harness h;
  h.handler = [&](const AppHandle& app, CommandCall& call) {
    if (call.name == "record") {
      call.responder.resolve(record);
      return true;
    }
    if (call.name != "start") return false;
    call.responder.resolve(nullptr);
    spawn([app, record] { (void)app.emit("progress", record); });
    return true;
  };
  // The page turns both objects into text itself, because JSON.stringify shows the order in which
  // they arrived. As strings they also come through the report unchanged, however it stores object
  // keys.
  h.files["/index.html"] = page(R"JS(
    const ipc = window.__VELMORA_IPC__;
    (async () => {
      const reply = JSON.stringify(await ipc.invoke("record", {}));
      const handler = ipc.registerCallback(async m => {
        await ipc.invoke("report", { reply, event: JSON.stringify(m.payload) });
      });
      await ipc.invoke("event.listen", { event: "progress", target: "any", handler });
      await ipc.invoke("start", {});
    })();
  )JS");
  ASSERT_TRUE(h.run());
  ASSERT_FALSE(h.timed_out);
  ASSERT_TRUE(h.report);
  const std::string expected = R"({"zeta":1,"alpha":{"mid":true,"beta":null},"list":[{"y":1,"x":2}]})";
  EXPECT_EQ((*h.report)["reply"], expected);
  EXPECT_EQ((*h.report)["event"], expected);
}

// The bytes 0xff and 0xfe never occur in UTF-8, so the payload can't be written as JSON. emit has
// to return a failure instead of letting an exception out.
TEST(Channel, EmitRefusesAPayloadThatIsNotText) {
  Harness h;
  // The outer optional shows whether setup ran at all; the status within it is the result of emit.
  std::optional<platform::Status> emitted;
  h.setup = [&](App& app) -> platform::Status {
    emitted = app.handle().emit("bad", std::string("\xff\xfe"));
    app.handle().exit(0);
    return {};
  };
  h.files["/index.html"] = page("");
  ASSERT_TRUE(h.run());
  ASSERT_TRUE(emitted);
  EXPECT_FALSE(emitted->has_value());
}

// The page says hello on each load. The first hello ends its process, and a second can only come
// if on_web_process_crash reloaded the page and the channel script was injected again. One crash
// is well below the limit at which reloading stops.
TEST(Channel, APageWhoseProcessDiedIsReloadedWithItsChannel) {
  Harness h;
  int hellos = 0;
  h.files["/index.html"] = page(R"JS(
    window.__VELMORA_IPC__.invoke("hello", {});
  )JS");
  h.handler = [&](const AppHandle& app, CommandCall& call) {
    if (call.name != "hello") return false;
    call.responder.resolve(nullptr);
    if (++hellos == 1) {
      // The record and the WebKit view may only be used on the main thread.
      app.run_on_main([app] {
        auto* record = app.core()->find("main");
        webkit_web_view_terminate_web_process(record->view);
      });
    } else {
      // Without a reload this is never reached, and the test ends by timeout instead.
      app.exit(0);
    }
    return true;
  };
  ASSERT_TRUE(h.run());
  ASSERT_FALSE(h.timed_out);
  EXPECT_EQ(hellos, 2);
}
