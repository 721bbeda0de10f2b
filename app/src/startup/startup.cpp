// The GUI start-up, in the order the shell relies on: plugins, states, hooks, context, build,
// event loop. Helper mode is decided in main() before any of this runs.
#include "startup/startup.hpp"

#include <glib-unix.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fmt/format.h>

#include "background/background_mode.hpp"
#include "background/tray_state.hpp"
#include "cloud/cloud_state.hpp"
#include "context/app_context.hpp"
#include "backup/background_backups.hpp"
#include "debugapi/debug_api.hpp"
#include "flasher_ops/backup/in_flight.hpp"
#include "debugapi/pending.hpp"
#include "dispatcher/dispatch_command.hpp"
#include "flasher_ops/flash/flasher_state.hpp"
#include "flasher_ops/blocking_pool/run_blocking.hpp"
#include "startup/card_writes.hpp"
#include "telemetry/crash_hook.hpp"
#include "telemetry/sender.hpp"
#include "platform_webview/plugins/dialog.hpp"
#include "platform_webview/plugins/opener.hpp"
#include "platform_webview/plugins/process.hpp"
#include "platform_webview/plugins/updater.hpp"
#include "platform_webview/runtime.hpp"
#include "velmora_ui_assets/ui_assets.hpp"

namespace velmora_flasher::startup {
namespace {

// Takes the GUI from its command line to its exit code. run_gui rejects arguments that are not
// UTF-8, then runs async_main on an io_context; async_main registers plugins and states, builds
// the application and stays in its event loop. One CardWrites object is shared between the managed
// states and the process plugin: invoke_handler counts flash_image calls in it, and the plugin's
// restart check reads it. Failures before the loop end in fatal, which does not return.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::exit(101);
}

// Decodes one sequence per round: the lead byte gives the length, each further byte adds six bits,
// and the finished code point is range-checked. An empty string is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits choose the length: 0xC3 >> 5 is 6, so two bytes. A stray
    // continuation byte such as 0x80 matches no pattern and gives 0.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // Also refuses a sequence cut off by the end of the string, which keeps s[i + k] below in
    // range.
    if (len == 0 || i + len > s.size()) return false;
    // The mask keeps the lead byte's payload: 0x7f >> 2 is 0x1f, so C3 A9 starts as 3 and becomes
    // (3 << 6) | 0x29 = 0xE9.
    std::uint32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // No overlong forms, no surrogates, nothing above U+10FFFF.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) {
      return false;
    }
    i += len;
  }
  return true;
}

// A desktop session that logs out sends SIGTERM: end the loop as "Quit" would.
void end_on_signals(const platform::webview::AppHandle& app) {
  struct Data {
    platform::webview::AppHandle app;
  };
  // The signal sources hold only a raw pointer, so the data must outlive this function. Call it
  // once: a second call would free what the first sources still point to.
  static std::unique_ptr<Data> data;
  data = std::make_unique<Data>(Data{app});
  // GLib calls this from the main loop and not inside the signal handler, so ordinary calls such
  // as exit are allowed here.
  auto on_signal = [](gpointer d) -> gboolean {
    static_cast<Data*>(d)->app.exit(0);
    // Keeps the source installed, so a repeated signal still comes here.
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, on_signal, data.get());
  g_unix_signal_add(SIGINT, on_signal, data.get());
}

}  // namespace

bool arguments_are_text(int argc, char** argv, int* bad) {
  for (int i = 0; i < argc; ++i) {
    // A null entry counts as empty text, which is valid.
    if (!valid_utf8(argv[i] ? argv[i] : "")) {
      if (bad) *bad = i;
      return false;
    }
  }
  return true;
}

void use_runtime_blocking_pool() {
  flasher_ops::blocking_pool::set_blocking_dispatcher(
      [](std::function<void()> work) { platform::webview::spawn_blocking(std::move(work)); });
}

std::shared_ptr<platform::webview::AutostartPlugin> build_autostart_plugin() {
  return std::make_shared<platform::webview::AutostartPlugin>(std::vector<std::string>{"--background"});
}

platform::Status setup_app(platform::webview::App& app) {
  const auto& handle = app.handle();
  // Installed first, so that a crash in one of the later steps can already be recorded.
  telemetry::install_crash_hook(handle);
  telemetry::spawn_telemetry_sender(handle);
  background::init_background_mode(handle);
  debugapi::start_debug_api(handle);
  backup::spawn_background_backups(handle);
  end_on_signals(handle);
  return {};
}

bool invoke_handler(const platform::webview::AppHandle& app, platform::webview::CommandCall& call) {
  if (call.name == "flash_image") {
    // Must come before the dispatch, because track replaces the call's responder and the command
    // has to answer through the counting one. Without the state the call still runs, uncounted.
    if (auto* writes = app.try_state<CardWrites>()) writes->track(call);
  }
  return dispatcher::dispatch_command(app, call);
}

void manage_application_states(platform::webview::Builder& builder, std::shared_ptr<CardWrites> writes) {
  builder.manage(std::make_shared<flasher_ops::flash::FlasherState>(flasher_ops::flash::new_flasher_state()));
  builder.manage(std::make_shared<cloud::CloudState>());
  builder.manage(std::make_shared<flasher_ops::backup::InFlight>());
  builder.manage(std::make_shared<background::Tray>());
  builder.manage(std::make_shared<debugapi::Pending>());
  builder.manage(std::move(writes));
}

int async_main(const std::vector<std::string>&) {
  namespace wv = platform::webview;
  use_runtime_blocking_pool();
  // Created before the builder's parts because the restart check and the managed state must see
  // the same counter.
  auto writes = std::make_shared<CardWrites>();
  wv::Builder builder;
  builder.plugin(std::make_shared<wv::OpenerPlugin>());
  builder.plugin(std::make_shared<wv::DialogPlugin>());
  builder.plugin(std::make_shared<wv::UpdaterPlugin>());  // endpoint and key from the context
  // A restart (after an update) waits while a card is being written.
  builder.plugin(std::make_shared<wv::ProcessPlugin>([writes] { return writes->busy(); }));
  builder.plugin(build_autostart_plugin());
  manage_application_states(builder, writes);
  builder.setup(setup_app);
  builder.on_window_event(background::on_window_event);
  builder.invoke_handler(invoke_handler);

  wv::Context context = context::create_context(ui_assets::embedded_assets());
  auto app = std::move(builder).build(std::move(context));
  // Since fatal never returns, app holds a value on the next line.
  if (!app) fatal(fmt::format("Failed to build the application: {}", app.error()));
  return app->run();
}

int run_gui(int argc, char** argv) {
  int bad = 0;
  if (!arguments_are_text(argc, argv, &bad)) {
    fatal(fmt::format("Command-line argument {} is not valid UTF-8 text", bad));
  }
  std::vector<std::string> args(argv, argv + argc);
  // The start-up's own run time carries only the main thread's wait; commands and tasks run
  // on the window layer's shared run time.
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    fatal(fmt::format("Failed building the Runtime: {}", e.what()));
  }
  int code = 0;
  // Posting only queues the work; it runs inside run() on this thread. The captured references
  // stay valid because run() returns before the locals go, and code is set by then.
  asio::post(*runtime, [&] { code = async_main(args); });
  runtime->run();
  return code;
}

}  // namespace velmora_flasher::startup
