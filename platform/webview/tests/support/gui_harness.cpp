// The test application for the window tests.
#include "gui_harness.hpp"

#include "platform_testing/brotli_asset.hpp"

#include <glib.h>

namespace webview_test {

using namespace platform::webview;

// Builds a page around a script and runs a whole application for one test, from the harness's
// public fields to its results. run() compresses the files into assets, adds a default window if
// none was given, and blocks in the main loop until the page reports, something else exits, or the
// watchdog fires.
std::string page(const std::string& script) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>test</title></head>"
         "<body><div id=\"root\"></div><script>\n" + script + "\n</script></body></html>";
}

bool Harness::run(std::string* error) {
  Context context;
  context.product_name = "Webview Test";
  context.version = "1.2.3";
  context.identifier = "test.webview";
  for (const auto& [path, text] : files) {
    // The bytes are held by the harness, beyond this loop. Growing the outer vector moves the
    // inner ones but leaves their buffers where they are.
    storage_.push_back(platform::testing::brotli_compress(text));
    context.assets.add(path, storage_.back());
  }
  context.windows = windows;
  if (context.windows.empty()) {
    WindowConfig main;
    main.label = "main";
    main.title = "Webview Test";
    main.width = 640;
    main.height = 480;
    context.windows.push_back(main);
  }

  Builder builder;
  for (auto& p : plugins) builder.plugin(p);
  if (setup) builder.setup(setup);
  if (window_events) builder.on_window_event(window_events);
  builder.invoke_handler([this](const AppHandle& app, CommandCall& call) {
    // The test's own handler goes first and can take over even "report"; returning false passes
    // the call on.
    if (handler && handler(app, call)) return true;
    if (call.name == "report") {
      report = call.args;
      call.responder.resolve(nullptr);
      app.exit(0);
      return true;
    }
    return false;
  });
  auto app = std::move(builder).build(std::move(context));
  if (!app) {
    if (error) *error = app.error();
    return false;
  }
  struct Watch {
    Harness* self;
    AppHandle handle;
  } watch{this, app->handle()};
  guint timer = g_timeout_add_seconds(
      static_cast<guint>(timeout.count()),
      [](gpointer data) -> gboolean {
        auto* w = static_cast<Watch*>(data);
        w->self->timed_out = true;
        w->handle.exit(99);
        return G_SOURCE_REMOVE;
      },
      &watch);
  exit_code = app->run();
  // A watchdog that fired has already removed itself by returning G_SOURCE_REMOVE, and removing
  // its id again would make GLib complain.
  if (!timed_out) g_source_remove(timer);
  return true;
}

}  // namespace webview_test
