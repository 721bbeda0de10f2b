// The real front end in a real window under a private X server: when the window loses the
// keyboard focus to another window and gets it back (the page stays visible all along, as on a
// desktop), the WiFi list is fetched again, so the network the card gets is not a stale one.
#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <functional>
#include <future>
#include <thread>

#include "context/app_context.hpp"
#include "platform_webview/webview.hpp"
#include "startup/card_writes.hpp"
#include "startup/startup.hpp"
#include "support/window_child.hpp"
#include "velmora_ui_assets/ui_assets.hpp"

namespace velmora_flasher {
namespace {
using namespace std::chrono_literals;
namespace wv = platform::webview;

constexpr const char* kTag = "VELMORA_FOCUS";

// Waits on the calling (non-main) thread until `done` holds or `limit` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

int run_session() {
  auto wifi_calls = std::make_shared<std::atomic<int>>(0);
  nlohmann::json results = nlohmann::json::object();
  std::thread driver;

  wv::Builder builder;
  startup::manage_application_states(builder, std::make_shared<startup::CardWrites>());
  // The application's own dispatcher, with the WiFi listing answered here and counted.
  builder.invoke_handler([wifi_calls](const wv::AppHandle& app, wv::CommandCall& call) {
    if (call.name == "list_wifi_networks") {
      ++*wifi_calls;
      call.responder.resolve({{"current", "Office"}, {"nearby", nlohmann::json::array()},
                              {"known", nlohmann::json::array()}, {"country", nullptr}});
      return true;
    }
    return startup::invoke_handler(app, call);
  });
  builder.setup([&](wv::App& app) -> platform::Status {
    const wv::AppHandle handle = app.handle();
    driver = std::thread([&, handle] {
      // The page is up once it has asked for the WiFi list.
      results["loaded"] = wait_until([&] { return wifi_calls->load() >= 1; }, 30s);
      const auto on_main = [&](std::function<void()> work) {
        auto done = std::make_shared<std::promise<void>>();
        auto ready = done->get_future();
        handle.run_on_main([work, done] {
          work();
          done->set_value();
        });
        ready.wait();
      };
      const auto focus_main = [&] {
        on_main([&] {
          if (auto main = handle.window("main")) static_cast<void>(main->set_focus());
        });
      };
      focus_main();
      // Taking the focus may itself fetch the list once: wait until a second passes quietly.
      for (int seen = -1, rounds = 0; seen != wifi_calls->load() && rounds < 10; ++rounds) {
        seen = wifi_calls->load();
        std::this_thread::sleep_for(1000ms);
      }
      const int before = wifi_calls->load();
      // Another window takes the focus, then the main window gets it back.
      GtkWidget* other = nullptr;
      on_main([&] {
        other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(other), "Other program");
        gtk_widget_show(other);
        gtk_window_present(GTK_WINDOW(other));
      });
      std::this_thread::sleep_for(1000ms);
      results["while_away"] = wifi_calls->load() - before;
      focus_main();
      results["fetched_again"] = wait_until([&] { return wifi_calls->load() > before; }, 10s);
      on_main([&] { gtk_widget_destroy(other); });
      handle.run_on_main([handle] { handle.exit(0); });
    });
    return {};
  });
  const int code =
      testing::build_and_run(std::move(builder), context::create_context(ui_assets::embedded_assets()), 60);
  if (driver.joinable()) driver.join();
  testing::write_window_results(kTag, results);
  std::fflush(nullptr);
  std::_Exit(code);
}

TEST(WindowFocus, ListsAreFetchedAgainWhenTheWindowRegainsFocus) {
  if (testing::in_window_child(kTag)) std::exit(run_session());
  const auto child = testing::run_window_child(kTag, "WindowFocus.*", std::chrono::seconds(90));
  ASSERT_TRUE(testing::child_finished(child));
  const auto& results = child.results;
  EXPECT_EQ(results["loaded"], true);
  EXPECT_EQ(results["while_away"], 0) << "losing the focus fetches nothing";
  EXPECT_EQ(results["fetched_again"], true) << "the WiFi list was not fetched again on focus";
}

}  // namespace
}  // namespace velmora_flasher
