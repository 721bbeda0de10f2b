// Asset serving, window geometry as the X server sees it, and the isolation of outside pages.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>

#include <array>
#include <filesystem>
#include <cstdio>
#include <memory>
#include <regex>
#include <thread>

#include "support/gui_harness.hpp"

using namespace platform::webview;
using webview_test::Harness;
using webview_test::page;

namespace {

// Returns what the command prints on standard output, or an empty string when the pipe cannot be
// opened. The exit status is dropped, because pclose runs as the pointer's deleter. Standard error
// is captured only where the command itself adds 2>&1.
std::string run_tool(const std::string& command) {
  std::array<char, 4096> buffer{};
  std::string out;
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
  if (!pipe) return out;
  while (fgets(buffer.data(), buffer.size(), pipe.get())) out += buffer.data();
  return out;
}

}  // namespace

TEST(AppScheme, ServesExactPathsWithTypesAndAnswers404) {
  Harness h;
  // The probe turns a rejected fetch into status -1, so a request the scheme refuses outright is
  // told apart from one answered with 404. The whole result travels back as the argument of a
  // single report call.
  h.files["/index.html"] = page(R"JS(
    async function probe(path) {
      let r;
      try { r = await fetch(path); } catch (e) { return { status: -1, error: String(e) }; }
      return { status: r.status, type: r.headers.get("content-type"), body: await r.text() };
    }
    (async () => {
      const ipc = window.__VELMORA_IPC__;
      await ipc.invoke("report", {
        root: await probe("/"),
        data: await probe("/assets/data-1a2b.json"),
        css: await probe("/assets/style.css?v=3"),
        missing: await probe("/assets/nothing.js"),
        caseDiffers: await probe("/ASSETS/style.css"),
        origin: location.origin,
        href: location.href,
      });
    })();
  )JS");
  h.files["/assets/data-1a2b.json"] = R"({"hello":"wörld"})";
  h.files["/assets/style.css"] = std::string(200000, 'a');  // several Brotli blocks
  ASSERT_TRUE(h.run());
  ASSERT_FALSE(h.timed_out);
  ASSERT_TRUE(h.report);
  const auto& r = *h.report;
  EXPECT_EQ(r["href"], "velmora://localhost/index.html");
  // No file is registered under "/", so a 200 here means the root was mapped to a page. The
  // doctype check on the body then shows that a document came back.
  EXPECT_EQ(r["root"]["status"], 200);
  EXPECT_NE(r["root"]["body"].get<std::string>().find("<!doctype html>"), std::string::npos);
  EXPECT_EQ(r["data"]["status"], 200);
  EXPECT_EQ(r["data"]["type"], "application/json");
  EXPECT_EQ(r["data"]["body"], R"({"hello":"wörld"})");
  // The file is registered without a query, so asking for style.css?v=3 succeeds only if the query
  // is left out of the lookup.
  EXPECT_EQ(r["css"]["status"], 200);
  EXPECT_EQ(r["css"]["type"], "text/css");
  EXPECT_EQ(r["css"]["body"].get<std::string>().size(), 200000u);
  EXPECT_EQ(r["missing"]["status"], 404);
  EXPECT_EQ(r["caseDiffers"]["status"], 404);
}

TEST(Windows, MainWindowHasItsTitleSizeAndMinimumOnTheXServer) {
  Harness h;
  WindowConfig main;
  main.label = "main";
  main.title = "Geometry Check";
  main.width = 1000;
  main.height = 680;
  // The minimum is smaller than the starting size, so 900 by 620 in the hints cannot be confused
  // with the 1000 by 680 of the geometry.
  main.min_size = std::pair{900, 620};
  main.dark = true;
  h.windows.push_back(main);
  std::string info, hints;
  std::optional<WindowState> state;
  bool dark = false;
  // The delay gives the window time to appear on the X server before xwininfo searches for it by
  // title.
  h.files["/index.html"] = page(R"JS(
    setTimeout(() => window.__VELMORA_IPC__.invoke("measure", {}), 300);
  )JS");
  h.handler = [&](const AppHandle& app, CommandCall& call) {
    if (call.name != "measure") return false;
    call.responder.resolve(nullptr);
    auto responder = call.responder;
    // xwininfo talks to the X server; run it off the main thread so the window stays live.
    spawn([&, app] {
      info = run_tool("xwininfo -name 'Geometry Check' 2>&1");
      std::smatch m;
      std::regex id_re("Window id: (0x[0-9a-f]+)");
      // The match holds iterators into info, so info must stay unchanged until m[1] has been used.
      // Without a match hints stays empty and the minimum-size check fails.
      if (std::regex_search(info, m, id_re)) {
        hints = run_tool("xprop -id " + m[1].str() + " WM_NORMAL_HINTS 2>&1");
      }
      auto s = app.window("main")->state();
      if (s) state = *s;
      // GTK settings belong to the main thread. Exit is called in the same closure, after the last
      // write, so the values are in place before the loop ends.
      app.run_on_main([&, app] {
        // g_object_get stores a gboolean, which is int-sized, so it needs a variable of that type
        // and not a C++ bool.
        gboolean prefer = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer, nullptr);
        dark = prefer;
        app.exit(0);
      });
    });
    return true;
  };
  ASSERT_TRUE(h.run());
  ASSERT_FALSE(h.timed_out);
  EXPECT_NE(info.find("Width: 1000"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 680"), std::string::npos) << info;
  EXPECT_NE(hints.find("minimum size: 900 by 620"), std::string::npos) << hints;
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->visible);
  EXPECT_EQ(state->width, 1000);
  EXPECT_EQ(state->height, 680);
  EXPECT_TRUE(dark);
}

// An outside page (a drone's dashboard) reports through its own server what it can see.
TEST(Windows, OutsidePagesGetNoChannelAndTheMainPageCannotNavigateAway) {
  // Outside pages keep their data under the application's folders: keep those temporary.
  char pattern[] = "/tmp/velmora-outside-XXXXXX";
  // mkdtemp replaces the X characters in place, which is why the pattern is a writable array and
  // not a string literal.
  std::filesystem::path home = mkdtemp(pattern);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  httplib::Server server;
  // Guards outside_report, which a server thread writes while the spawned task polls it. The hit
  // counter is atomic because it too is changed on a server thread.
  std::mutex mutex;
  std::optional<std::string> outside_report;
  std::atomic<int> hijack_hits{0};
  // typeof yields "undefined" for a missing global instead of throwing, so the page reports even
  // when it finds nothing. The relative fetch stays on the page's own origin.
  server.Get("/dashboard", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<!doctype html><script>
      const has = {
        ipc: typeof window.__VELMORA_IPC__,
        deliver: typeof window.__VELMORA_IPC_DELIVER__,
        handler: typeof (window.webkit && window.webkit.messageHandlers &&
                         window.webkit.messageHandlers.velmora),
      };
      fetch("/report?" + new URLSearchParams(has));
    </script>)", "text/html");
  });
  server.Get("/report", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    outside_report = req.get_param_value("ipc") + "," + req.get_param_value("deliver") + "," +
                     req.get_param_value("handler");
    res.set_content("ok", "text/plain");
  });
  server.Get("/hijack", [&](const httplib::Request&, httplib::Response& res) {
    ++hijack_hits;
    res.set_content("<!doctype html>hijacked", "text/html");
  });
  // Binding comes before the thread starts because the chosen port goes into the page's script. A
  // failed assertion at this point also leaves no running thread behind.
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });

  Harness h;
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The popup, the web address and the file address are tried in turn, then check is sent after
  // 1500 ms. That timer belongs to the main page, so a navigation that succeeded would discard it
  // and check would not arrive.
  h.files["/index.html"] = page(R"JS(
    (async () => {
      const ipc = window.__VELMORA_IPC__;
      await ipc.invoke("open_outside", {});
      const popup = window.open(")JS" + base + R"JS(/hijack");
      location.href = ")JS" + base + R"JS(/hijack";
      setTimeout(() => { location.href = "file:///etc/hostname"; }, 300);
      setTimeout(() => ipc.invoke("check", { href: location.href, popup: popup === null }), 1500);
    })();
  )JS");
  std::optional<std::string> outside_label_uri;
  std::optional<nlohmann::json> check;
  h.handler = [&](const AppHandle& app, CommandCall& call) {
    if (call.name == "open_outside") {
      WindowConfig outside;
      outside.label = "device-1";
      outside.title = "Drone";
      outside.url = base + "/dashboard";
      auto w = app.create_window(outside);
      // A rejection makes the page's await throw, so its script stops there and check is not sent.
      if (w) call.responder.resolve(nullptr); else call.responder.reject(w.error());
      return true;
    }
    if (call.name == "check") {
      check = call.args;
      call.responder.resolve(nullptr);
      // Give the outside page time to report, bounded.
      spawn([&, app] {
        // Waits at most 100 rounds of 100 ms, about 10 seconds. The inner block releases the lock
        // before sleeping, so the server thread can store the report.
        for (int i = 0; i < 100; ++i) {
          {
            std::lock_guard lock(mutex);
            if (outside_report) break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        app.exit(0);
      });
      return true;
    }
    return false;
  };
  // The result is kept and asserted only after the join: a failed ASSERT returns from the test,
  // and destroying a thread that is still joinable terminates the process.
  bool ran = h.run();
  server.stop();
  serving.join();
  ASSERT_TRUE(ran);
  ASSERT_FALSE(h.timed_out);
  ASSERT_TRUE(check);
  EXPECT_EQ((*check)["href"], "velmora://localhost/index.html");
  EXPECT_TRUE((*check)["popup"].get<bool>());
  // Counts requests at the server, so it also catches a popup or navigation that loaded without
  // changing the main page's address.
  EXPECT_EQ(hijack_hits.load(), 0);
  std::lock_guard lock(mutex);
  ASSERT_TRUE(outside_report) << "the outside page never reported";
  EXPECT_EQ(*outside_report, "undefined,undefined,undefined");
  EXPECT_TRUE(std::filesystem::exists(home / "data" / "test.webview" / "outside-pages"));
  std::filesystem::remove_all(home);
}

TEST(Windows, OnlyChannelWindowsOnTheAppSchemeGetTheChannel) {
  Harness h;
  WindowConfig main;
  main.label = "main";
  main.title = "Main";
  WindowConfig other;
  other.label = "other";
  other.title = "Other";
  // A relative address, served from the application's own files. Being on the application scheme
  // is thus shown not to be enough to get the channel.
  other.url = "other.html";
  h.windows = {main, other};
  // Reporting after 1200 ms leaves the other window time to load and try its calls before the run
  // ends. The report also proves that the main window does have the channel.
  h.files["/index.html"] = page(R"JS(
    setTimeout(() => window.__VELMORA_IPC__.invoke("report", {}), 1200);
  )JS");
  // The other window's page cannot call anything; if it could, it would end the test first.
  h.files["/other.html"] = page(R"JS(
    if (window.__VELMORA_IPC__) window.__VELMORA_IPC__.invoke("leak", {});
    if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora)
      window.webkit.messageHandlers.velmora.postMessage("{}");
  )JS");
  bool leaked = false;
  h.handler = [&](const AppHandle&, CommandCall& call) {
    if (call.name == "leak") leaked = true;
    return false;
  };
  ASSERT_TRUE(h.run());
  ASSERT_FALSE(h.timed_out);
  EXPECT_TRUE(h.report);
  EXPECT_FALSE(leaked);
}

TEST(Windows, CloseRequestsGoToTheHandlerWhichCanKeepTheWindow) {
  int close_requests = 0;
  Harness h;
  h.files["/index.html"] = page(R"JS(
    window.__VELMORA_IPC__.invoke("go", {});
  )JS");
  bool visible_after_first = false;
  h.handler = [&](const AppHandle& app, CommandCall& call) {
    if (call.name != "go") return false;
    // The reply is sent first, while the page that asked for it still exists.
    call.responder.resolve(nullptr);
    auto main = app.window("main");
    (void)main->close();  // prevented by the handler below
    auto s = main->state();
    visible_after_first = s && s->visible;
    (void)main->close();  // allowed: the last window closes and the loop ends with 0
    return true;
  };
  h.window_events = [&](const Window&, WindowEvent& e) {
    // The counter rises only for close requests. The first makes it 1 and is prevented; the second
    // makes it 2 and goes through.
    if (e.kind == WindowEvent::Kind::CloseRequested && ++close_requests == 1) e.prevent_close();
  };
  ASSERT_TRUE(h.run());
  ASSERT_FALSE(h.timed_out);
  EXPECT_EQ(close_requests, 2);
  EXPECT_TRUE(visible_after_first);
  EXPECT_EQ(h.exit_code, 0);
  // No report confirms that the run ended through the closed window and not through the page.
  EXPECT_FALSE(h.report);
}

TEST(Windows, SetupRunsOnceAfterTheConfiguredWindowsExist) {
  Harness h;
  int runs = 0;
  bool main_existed = false, main_visible = false;
  h.setup = [&](App& app) -> platform::Status {
    ++runs;
    auto main = app.handle().window("main");
    main_existed = main.has_value();
    if (main) {
      auto s = main->state();
      main_visible = s && s->visible;
    }
    // Ends the run from inside the hook, so the page needs no script of its own.
    app.handle().exit(0);
    return {};
  };
  h.files["/index.html"] = page("");
  ASSERT_TRUE(h.run());
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(main_existed);
  EXPECT_TRUE(main_visible);
}

TEST(WindowsDeathTest, AWindowThatCannotBeCreatedEndsTheProcessWith101) {
  // This style starts the test binary afresh for the child, so it does not inherit GTK state or
  // threads from tests that ran earlier.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // If run() returns normally, the exit with 0 makes the expectation fail, since only 101 together
  // with the message on standard error passes.
  EXPECT_EXIT(
      {
        Harness h;
        WindowConfig bad;
        bad.label = "main";
        bad.url = "file:///etc/hostname";
        h.windows.push_back(bad);
        (void)h.run();
        std::exit(0);
      },
      ::testing::ExitedWithCode(101), "Failed to setup app: Windows can only show application pages");
  // A failed status from the setup hook ends the same way as a window that cannot be created, with
  // the hook's own text after the common prefix.
  EXPECT_EXIT(
      {
        Harness h;
        h.files["/index.html"] = page("");
        h.setup = [](App&) -> platform::Status { return platform::fail("the hook gave up"); };
        (void)h.run();
        std::exit(0);
      },
      ::testing::ExitedWithCode(101), "Failed to setup app: the hook gave up");
}

TEST(WindowsDeathTest, ATaskThatNeverEndsDoesNotKeepTheProcessAlive) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Harness h;
        h.files["/index.html"] = page("");
        h.setup = [](App& app) -> platform::Status {
          // The endless loop occupies a blocking thread for good, so an exit that joined such
          // threads would hang here.
          spawn_blocking([] {
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
          });
          // The code 7 differs from the 0 of a normal end and the 101 of a failed setup, so it
          // shows that this call decided the exit.
          app.handle().exit(7);
          return {};
        };
        (void)h.run();
        std::exit(h.exit_code);
      },
      ::testing::ExitedWithCode(7), "");
}
