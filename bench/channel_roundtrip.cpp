// Round trip of a quick command from the page through the command channel and back: 1000
// sequential calls after a warm-up. The page's clock is coarse (whole milliseconds), so the
// native side times them: each call leaves the page only after the previous answer arrived
// there, so the gap between two arrivals is one full round trip.
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform_testing/brotli_asset.hpp"
#include "platform_webview/webview.hpp"

namespace wv = platform::webview;

namespace {

constexpr const char* kPage = R"HTML(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const ipc = window.__VELMORA_IPC__;
  for (let i = 0; i < 100; i++) await ipc.invoke("ping", { i });
  const t0 = performance.now();
  for (let i = 0; i <= 1000; i++) await ipc.invoke("ping", { i, timed: true });
  await ipc.invoke("done", { total: performance.now() - t0 });
})();
</script>)HTML";

}  // namespace

int main() {
  auto page = platform::testing::brotli_compress(kPage);
  wv::Context context;
  context.product_name = "Channel benchmark";
  context.version = "0.0.0";
  context.identifier = "bench.channel";
  context.assets.add("/index.html", page);
  wv::WindowConfig main;
  main.label = "main";
  main.title = "Channel benchmark";
  context.windows.push_back(main);

  std::vector<double> times;
  double page_total = 0;
  std::optional<std::chrono::steady_clock::time_point> last;
  wv::Builder builder;
  builder.invoke_handler([&](const wv::AppHandle& app, wv::CommandCall& call) {
    if (call.name == "ping") {
      if (call.args.contains("timed")) {
        auto now = std::chrono::steady_clock::now();
        if (last) times.push_back(std::chrono::duration<double, std::milli>(now - *last).count());
        last = now;
      }
      call.responder.resolve(call.args["i"]);
      return true;
    }
    if (call.name == "done") {
      page_total = call.args["total"].get<double>();
      call.responder.resolve(nullptr);
      app.exit(0);
      return true;
    }
    return false;
  });
  auto app = std::move(builder).build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "bench: %s\n", app.error().c_str());
    return 1;
  }
  auto handle = app->handle();
  g_timeout_add_seconds(120, [](gpointer h) -> gboolean {
    static_cast<wv::AppHandle*>(h)->exit(2);
    return G_SOURCE_REMOVE;
  }, &handle);
  int code = app->run();
  if (code != 0 || times.size() != 1000) {
    std::fprintf(stderr, "bench: the page did not finish (exit %d, %zu samples)\n", code, times.size());
    return 1;
  }
  std::sort(times.begin(), times.end());
  double median = (times[499] + times[500]) / 2.0;
  double p99 = times[989];
  std::printf("channel round trip, 1000 calls: median %.3f ms, p99 %.3f ms, max %.3f ms\n", median,
              p99, times.back());
  std::printf("page clock: %.1f ms for 1001 calls\n", page_total);
  std::printf("target median <= 1 ms: %s\n", median <= 1.0 ? "met" : "MISSED");
  return 0;
}
