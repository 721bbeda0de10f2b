// Background mode: the tray icon, close-to-hide, the start at login and their switch.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include "background/background_mode.hpp"
#include "background/tray_state.hpp"
#include "context/app_context.hpp"
#include "dispatcher/command_host.hpp"
#include "platform_webview/builder.hpp"
#include "support/private_display.hpp"
#include "platform_webview/plugins/autostart.hpp"
#include "platform_webview/plugins/process.hpp"
#include "platform_webview/tray.hpp"

namespace fs = std::filesystem;
namespace wv = platform::webview;
using namespace velmora_flasher;

namespace {

// Runs the application's main loop in each test, with configuration and data directories that are
// thrown away afterwards. A Scenario carries the stored setting, tray library names, arguments and
// steps into run_app, and the exit code out. The steps run on the main thread and note what they
// see in local flags, which the test checks once the loop has returned. TempHome must be made
// before run_app, which stores settings, and the steps must bring the loop to an end.
class TempHome {
 public:
  TempHome() {
    char pattern[] = "/tmp/velmora-bg-XXXXXX";
    // mkdtemp fills in the X characters in place, so the pattern has to be a writable array and
    // not a string literal.
    path_ = mkdtemp(pattern);
    setenv("XDG_CONFIG_HOME", (path_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (path_ / "data").c_str(), 1);
  }
  ~TempHome() {
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    std::error_code ec;
    // The error_code form does not report a failed removal by throwing, which a destructor could
    // not let out.
    fs::remove_all(path_, ec);
  }
  fs::path autostart_entry() const { return path_ / "config" / "autostart" / "one.velmora.flasher.desktop"; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Scenario {
  bool background_backups = false;
  std::vector<std::string> libraries{"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
  std::vector<std::string> args;
  // Steps on the main thread once setup has run; the last one should end the loop.
  std::function<void(const wv::AppHandle&)> steps;
  // Stays -1 unless the loop has run and returned, so a failed build cannot pass for an exit code
  // of 0.
  int exit_code = -1;
};

// Blocks until the application's loop ends. That is why the callbacks may hold `run` by reference,
// and why the tests can read their flags right after the call.
void run_app(Scenario& run) {
  auto tray = std::make_shared<background::Tray>();
  tray->libraries = run.libraries;
  wv::Builder builder;
  builder.plugin(std::make_shared<wv::AutostartPlugin>(std::vector<std::string>{"--background"}));
  builder.manage(tray);
  builder.on_window_event(background::on_window_event);
  builder.setup([&](wv::App& app) -> platform::Status {
    const auto& handle = app.handle();
    auto store = dispatcher::ApplicationHost(handle).settings_store();
    // Stored before init_background_mode is called, so the mode is already in place when
    // background mode starts up.
    EXPECT_TRUE(store.update_settings({{"backgroundBackups", run.background_backups}}));
    background::init_background_mode(handle, run.args);
    // A watchdog: no run may hang the test.
    g_timeout_add_seconds(20, [](gpointer h) -> gboolean {
      ADD_FAILURE() << "the run did not end in time";
      static_cast<wv::AppHandle*>(h)->exit(99);
      return G_SOURCE_REMOVE;
    }, const_cast<wv::AppHandle*>(&app.handle()));
    // The handle is captured by value because the local reference ends with setup, while the steps
    // run later.
    handle.run_on_main([&run, handle] { run.steps(handle); });
    return {};
  });
  // No front-end assets are needed: the tests look at the window and the tray, not at the page.
  auto context = context::generate_context(wv::AssetSet{});
  auto app = std::move(builder).build(std::move(context));
  // This leaves run_app only, not the test that called it; the caller goes on with exit_code still
  // at -1.
  ASSERT_TRUE(app) << app.error();
  run.exit_code = app->run();
}

// Runs `fn` on the main thread after `ms`: a close request is delivered from the main loop,
// after the call that asked for it has returned.
void later(int ms, std::function<void()> fn) {
  // GLib carries only a plain pointer, so the function moves to the heap. release() hands it to
  // the timer, whose destroy callback frees it once the source is removed.
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  g_timeout_add_full(G_PRIORITY_DEFAULT, ms, [](gpointer f) -> gboolean {
    (*static_cast<std::function<void()>*>(f))();
    return G_SOURCE_REMOVE;
  }, owned.release(), [](gpointer f) {
    std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(f));
  });
}

// The window must exist, so a caller that has just asked for a close tests has_value() first. A
// state that cannot be read counts as not visible.
bool visible(const wv::AppHandle& app) {
  auto state = app.window("main")->state();
  return state && state->visible;
}

bool real_tray_library() {
  return wv::indicator_library_available({"libayatana-appindicator3.so.1", "libappindicator3.so.1"});
}

}  // namespace

// Names two libraries that should not exist anywhere, so the tray is absent whatever the machine
// has installed. Mode and argument both ask for a hidden start, and the window must be shown all
// the same.
TEST(Background, WithoutATrayLibraryTheWindowStaysReachable) {
  velmora_flasher::testing::ensure_display();
  TempHome home;
  Scenario run;
  run.background_backups = true;
  run.libraries = {"libno-such-indicator.so.1", "libnor-this-one.so.1"};
  run.args = {"--background"};
  // Each flag starts at the opposite of what is expected, so steps that never ran make the test
  // fail.
  bool tray_state = true, shown_at_start = false, kept_after_close = false;
  run.steps = [&](const wv::AppHandle& app) {
    tray_state = app.state<background::Tray>().present;
    EXPECT_FALSE(wv::has_tray(app, background::kTrayId));
    // Not hidden: with no icon to bring it back it would be lost.
    shown_at_start = visible(app);
    (void)app.window("main")->close();
    // `app` is copied since the reference is gone when the timer fires; the flags can be held by
    // reference because the test is still inside run_app.
    later(300, [&, app] {
      kept_after_close = app.window("main").has_value() && visible(app);
      app.exit(0);
    });
  };
  run_app(run);
  EXPECT_FALSE(tray_state);
  EXPECT_TRUE(shown_at_start);
  EXPECT_TRUE(kept_after_close);
  EXPECT_EQ(run.exit_code, 0);
}

// Follows one window through the tray's whole cycle: hidden at the start, shown by "open", hidden
// again by a close request, and ended by "quit".
TEST(Background, TrayHidesOpensAndQuitsWithCodeZero) {
#if defined(__SANITIZE_ADDRESS__)
  // Without a session bus libayatana-appindicator falls back to a status icon and reads past
  // its icon search path (inside the library); AddressSanitizer's heap layout turns that into a
  // crash. Nothing of ours to check there.
  GTEST_SKIP() << "libayatana-appindicator's fallback crashes under AddressSanitizer";
#endif
  velmora_flasher::testing::ensure_display();
  if (!real_tray_library()) GTEST_SKIP() << "no indicator library installed";
  TempHome home;
  Scenario run;
  run.background_backups = true;
  // The switch stands second, so it has to be found among other arguments and not only in first
  // place.
  run.args = {"--other", "--background"};
  bool present = false, hidden_at_start = false, open_shows = false, close_hides = false;
  run.steps = [&](const wv::AppHandle& app) {
    // Checks both the application's own record and the tray that is really registered.
    present = app.state<background::Tray>().present && wv::has_tray(app, background::kTrayId);
    hidden_at_start = !visible(app);
    // On failure this leaves only the lambda, not the loop.
    ASSERT_TRUE(wv::activate_tray_item(app, background::kTrayId, "open"));
    open_shows = visible(app);
    (void)app.window("main")->close();
    later(300, [&, app] {
      close_hides = app.window("main").has_value() && !visible(app);
      // Nothing here calls exit, so the exit code of 0 checked below comes from the menu item.
      EXPECT_TRUE(wv::activate_tray_item(app, background::kTrayId, "quit"));
    });
  };
  run_app(run);
  EXPECT_TRUE(present);
  EXPECT_TRUE(hidden_at_start);
  EXPECT_TRUE(open_shows);
  EXPECT_TRUE(close_hides);
  EXPECT_EQ(run.exit_code, 0);
}

// The counterpart of the two tests above: with the setting off, "--background" hides nothing, no
// icon appears, and closing the window ends the loop by itself.
TEST(Background, WithTheModeOffCloseEndsTheAppAndBackgroundIsIgnored) {
  velmora_flasher::testing::ensure_display();
  TempHome home;
  Scenario run;
  run.background_backups = false;
  run.args = {"--background"};
  bool shown = false, tray = true;
  run.steps = [&](const wv::AppHandle& app) {
    shown = visible(app);
    tray = wv::has_tray(app, background::kTrayId);
    (void)app.window("main")->close();  // the last window: the loop ends
  };
  run_app(run);
  EXPECT_TRUE(shown);
  EXPECT_FALSE(tray);
  EXPECT_EQ(run.exit_code, 0);
}

// Switches on twice and off twice, since repeating a switch must give the same answer and no
// error. The answer tells whether an icon is present, not whether the mode was stored.
TEST(Background, SwitchingTheModeWritesTheLoginEntryAndTheIcon) {
  velmora_flasher::testing::ensure_display();
  TempHome home;
  Scenario run;
  // The expected answer to switching on depends on the machine; the login entry is expected with
  // or without a tray library.
  bool real = real_tray_library();
  std::vector<platform::Result<bool>> answers;
  bool entry_after_on = false, entry_after_off = true;
  std::string entry_text;
  std::optional<std::string> failure;
  run.steps = [&](const wv::AppHandle& app) {
    answers.push_back(background::set_background_backups(app, true));
    answers.push_back(background::set_background_backups(app, true));
    entry_after_on = fs::exists(home.autostart_entry());
    std::ifstream in(home.autostart_entry());
    entry_text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    answers.push_back(background::set_background_backups(app, false));
    entry_after_off = fs::exists(home.autostart_entry());
    answers.push_back(background::set_background_backups(app, false));
    EXPECT_FALSE(wv::has_tray(app, background::kTrayId));
    // A place where the entry cannot be written.
    std::ofstream(home.path() / "blocked") << "x";
    // The configuration directory is now a regular file, so nothing can be created below it, even
    // by root, whom mere permissions would not stop.
    setenv("XDG_CONFIG_HOME", (home.path() / "blocked").c_str(), 1);
    auto refused = background::set_background_backups(app, true);
    if (!refused) failure = refused.error();
    app.exit(0);
  };
  run_app(run);
  ASSERT_EQ(answers.size(), 4u);
  for (const auto& a : answers) ASSERT_TRUE(a);
  EXPECT_EQ(*answers[0], real);
  EXPECT_EQ(*answers[1], real);
  EXPECT_FALSE(*answers[2]);
  EXPECT_FALSE(*answers[3]);
  EXPECT_TRUE(entry_after_on);
  // The newline in the search text shows that the switch is the last thing on its line.
  EXPECT_NE(entry_text.find(" --background\n"), std::string::npos) << entry_text;
  EXPECT_FALSE(entry_after_off);
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->starts_with("Couldn't change whether the Flasher starts with your computer: "))
      << *failure;
}
