// The web process's memory with the real front end in the real window: the built pages are
// served from memory as the application serves them, every command is answered from a JSON
// table of answers, and the debug API's requests drive ten writes. Each write sends progress
// events at the backend's rate for a while before flash_image answers, and the Devices page is
// opened between writes. The resident size of the window's web process is printed after the
// first write and at the end.
//   webview_memory <dist dir> <answers.json>
#include <dirent.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform_testing/brotli_asset.hpp"
#include "platform_webview/webview.hpp"

namespace wv = platform::webview;
namespace fs = std::filesystem;

namespace {

// Timers on the GLib main loop drive a page through repeated writes and compare its memory early
// and late. A one-second timer steps through the cycle and asks the page to act; the page's
// flash_image call then reaches the command handler, which stores the responder in the global
// state. A 100 ms timer sees it there, sends progress and finally answers it. When the loop ends,
// main judges the readings the timers left behind.
constexpr int kWrites = 10;
constexpr int kProgressEvents = 100;  // ten seconds at the progress reader's 100 ms
constexpr int kCycleSeconds = 30;     // a write, the Devices page, back to Storage

// Resident kilobytes of the web processes this process started.
long web_process_kb() {
  long total = 0;
  DIR* dir = ::opendir("/proc");
  if (!dir) return 0;
  while (auto* entry = ::readdir(dir)) {
    // Process directories in /proc are named by number; the other entries are passed over.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    // A process may end before its status is opened. No line is then read, the parent stays 0 and
    // the process is not counted.
    std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
    std::string line, name;
    long rss = 0, parent = 0;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(5);
      if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
      if (line.rfind("PPid:", 0) == 0) parent = std::stol(line.substr(5));
    }
    // Linux keeps 15 characters of a process name, so "WebKitWebProcess" is listed without its
    // last letter. Only direct children count, which leaves out the web processes of other
    // programs.
    if (parent == ::getpid() && name.find("WebKitWebProces") != std::string::npos) total += rss;
  }
  ::closedir(dir);
  return total;
}

struct Run {
  const wv::AppHandle* app = nullptr;
  std::optional<wv::Responder> flash;  // the write in progress
  int events_left = 0;
  int writes = 0;
  // Starts at -1 so that the first tick makes it 0 and opens the first cycle.
  int seconds = -1;
  int next_id = 1;
  long after_first = 0;
  long last = 0;
  bool failed = false;
};

// Global because GLib takes plain function pointers, so the timer lambdas cannot capture anything.
Run run;

void debug(nlohmann::ordered_json request) {
  (void)run.app->emit("debug://request", {{"id", run.next_id++}, {"request", std::move(request)}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: webview_memory <dist dir> <answers.json>\n");
    return 2;
  }
  const fs::path dist = argv[1];
  std::ifstream answers_file(argv[2]);
  // With exceptions turned off, malformed or empty input gives a discarded value, which the next
  // check turns into an error message.
  const nlohmann::json answers = nlohmann::json::parse(answers_file, nullptr, false);
  if (answers.is_discarded() || !answers.is_object()) {
    std::fprintf(stderr, "webview_memory: %s is not a JSON object\n", argv[2]);
    return 2;
  }

  wv::Context context;
  context.product_name = "Memory benchmark";
  context.version = "0.0.0";
  context.identifier = "bench.memory";
  std::vector<std::vector<std::uint8_t>> bodies;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // Room for all bodies is reserved up front, so those already passed to the assets keep their
  // addresses as more are added. The vector is declared before the app and so outlives it.
  bodies.reserve(files.size());
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    bodies.push_back(platform::testing::brotli_compress(text.str()));
    context.assets.add("/" + fs::relative(file, dist).string(), bodies.back());
  }
  wv::WindowConfig main;
  main.label = "main";
  main.title = "Memory benchmark";
  main.width = 1000;
  main.height = 680;
  context.windows.push_back(main);

  wv::Builder builder;
  builder.invoke_handler([&answers](const wv::AppHandle&, wv::CommandCall& call) {
    if (call.name == "flash_image") {
      // The call is left unanswered here: the kept responder marks a write in progress until the
      // progress timer resolves it.
      run.flash = call.responder;
      run.events_left = kProgressEvents;
      ++run.writes;
      return true;
    }
    if (call.name == "debug_reply") {
      const auto& result = call.args["result"];
      // A result without "ok" counts as accepted. After a refusal the command still gets its
      // answer from the table, and the cycle timer ends the run at its next tick.
      if (result.is_object() && result.value("ok", true) == false) {
        std::fprintf(stderr, "webview_memory: the page refused: %s\n", result.dump().c_str());
        run.failed = true;
      }
    }
    // A table entry holds either an "error" text, which rejects the call, or a "value", which
    // resolves it. A command with no entry is rejected by name.
    auto answer = answers.find(call.name);
    if (answer == answers.end()) {
      call.responder.reject("No answer for " + call.name);
    } else if (answer->contains("error")) {
      call.responder.reject((*answer)["error"].get<std::string>());
    } else {
      call.responder.resolve((*answer)["value"]);
    }
    return true;
  });
  auto app = std::move(builder).build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "webview_memory: %s\n", app.error().c_str());
    return 1;
  }
  auto handle = app->handle();
  run.app = &handle;

  g_timeout_add(100, [](gpointer) -> gboolean {
    if (!run.flash) return G_SOURCE_CONTINUE;
    if (run.events_left > 0) {
      // The counter is read before it drops, so the events run from 0 to 99 percent; at 99 the
      // bytes are 7,425,000,000 of 7,500,000,000.
      const double percent = 100.0 * (kProgressEvents - run.events_left--) / kProgressEvents;
      (void)run.app->emit("flasher:flash-progress", {{"phase", "writing"},
                                                     {"bytes_processed", static_cast<long>(percent * 7.5e7)},
                                                     {"total_bytes", 7'500'000'000L},
                                                     {"percent", percent},
                                                     {"speed_bps", 21'000'000}});
      return G_SOURCE_CONTINUE;
    }
    // Reached one tick after the last event, about ten seconds into the write. The responder is
    // used before the reset destroys it, and the timer then idles until the next write.
    run.flash->resolve("builtIn");
    run.flash.reset();
    return G_SOURCE_CONTINUE;
  }, nullptr);

  g_timeout_add_seconds(1, [](gpointer) -> gboolean {
    const int at = ++run.seconds % kCycleSeconds;
    // The write asked for at second 2 ends near second 12, so this reading falls after it and
    // before the Devices page opens at second 16.
    if (run.seconds == 15) run.after_first = web_process_kb();  // the first write has ended
    // Ten writes start at seconds 2, 32 and so on to 272, so the run normally ends at second 300,
    // after the last visit to the Devices page. With fewer writes counted, the cycle simply goes
    // on.
    if (run.failed || (at == 0 && run.writes == kWrites)) {
      run.last = web_process_kb();
      run.app->exit(run.failed ? 1 : 0);
      return G_SOURCE_REMOVE;
    }
    if (at == 0) debug({{"action", "goto"}, {"page", "storage"}});
    // Two seconds after the page change, so that Storage has time to show before the write is
    // asked for.
    if (at == 2) debug({{"action", "flash"}});
    if (at == 16) debug({{"action", "goto"}, {"page", "devices"}});
    return G_SOURCE_CONTINUE;
  }, nullptr);
  // The limit is 30 * 12 = 360 seconds, two cycles more than the ten writes need.
  g_timeout_add_seconds(kCycleSeconds * (kWrites + 2), [](gpointer) -> gboolean {
    std::fprintf(stderr, "webview_memory: the writes did not finish in time\n");
    run.failed = true;
    run.app->exit(1);
    return G_SOURCE_REMOVE;
  }, nullptr);

  const int code = app->run();
  // A first reading of 0 means that no web process was found or the loop ended before second 15;
  // it would also be the divisor of the ratio below.
  if (code != 0 || run.failed || run.after_first == 0) {
    std::fprintf(stderr, "webview_memory: the run did not complete (exit %d, %d writes)\n", code, run.writes);
    return 1;
  }
  std::printf("web process, %d writes with the Devices page opened between them (WebKitGTK, real front end):\n", kWrites);
  std::printf("  after the first write: %.0f MB; at the end: %.0f MB (x%.3f)\n", run.after_first / 1024.0,
              run.last / 1024.0, static_cast<double>(run.last) / static_cast<double>(run.after_first));
  // The verdict is only printed and leaves the exit code at 0. A first reading of 200 MB allows up
  // to 240 MB at the end.
  std::printf("  within 20 %% of the first write: %s\n", run.last <= run.after_first * 1.2 ? "met" : "MISSED");
  return 0;
}
