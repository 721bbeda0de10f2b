// The real executable: process modes, exit codes and the window it opens.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "context/app_context.hpp"
#include "flasher_ops/blocking_pool/run_blocking.hpp"
#include "platform_webview/runtime.hpp"
#include "startup/startup.hpp"
#include "support/child_run.hpp"

namespace {

namespace fs = std::filesystem;

// Checks startup from outside and inside: some cases run the built program as a child through
// run() and judge it by exit code and output, while others call startup functions in this process.
// Cases that need windows hand a bash script to the private X server; the script drives the
// program and prints short lines such as exit=0 or windows=3, which the test then looks for in the
// captured output. Cases without a display remove its variables, so that the exit code shows which
// mode was chosen.
const std::string kBinary = VELMORA_BINARY_DIR "/app/velmora-flasher";
const std::string kWithXvfb = VELMORA_SOURCE_DIR "/platform/webview/tests/with-xvfb";

using Outcome = velmora_flasher::testing::ChildRun;

// Runs argv with the environment changes, bounded by `limit`; kills it when it overruns.
Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& set_env,
            const std::vector<std::string>& unset_env, std::chrono::seconds limit) {
  // A plain name removes a variable and NAME=value sets it, so both lists can travel as one. A
  // name that stands in both ends up set.
  std::vector<std::string> changes = set_env;
  changes.insert(changes.end(), unset_env.begin(), unset_env.end());
  return velmora_flasher::testing::run_child(argv, changes, limit);
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero from this initialisation, which asks the kernel for an unused one;
  // getsockname then reads back the number it chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

class TempHome {
 public:
  TempHome() {
    char pattern[] = "/tmp/velmora-home-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // The XDG variables take precedence over HOME, so inherited values would lead the program back
  // to the user's real directories.
  std::vector<std::string> env() const {
    return {"HOME=" + path_.string(), "XDG_CONFIG_HOME=" + (path_ / "config").string(),
            "XDG_DATA_HOME=" + (path_ / "data").string(),
            "XDG_CACHE_HOME=" + (path_ / "cache").string()};
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

TEST(Startup, GuiOpensTheMainWindowWithTheEmbeddedPageAndEndsCleanly) {
  TempHome home;
  // Inside the private X server: start the program, wait (bounded) for its window, measure
  // it with the X tools, then end it as a desktop session does at logout.
  fs::path script = home.path() / "drive.sh";
  // Arguments: $1 the program, $2 its trace file, $3 the debug port. The waits sleep at most 15 s
  // for the window, 10 s for the page and 10 s for the end, 35 s together, which leaves room under
  // the run's limit of 60 s. A window that never shows gives exit code 3.
  std::ofstream(script) << R"SH(
set -u
"$1" --debug-port "$3" & pid=$!
for i in $(seq 1 150); do
  id=$(xwininfo -name "Velmora Flasher" 2>/dev/null | sed -n 's/.*Window id: \(0x[0-9a-f]*\).*/\1/p')
  [ -n "$id" ] && break
  sleep 0.1
done
[ -n "$id" ] || { echo "no window"; kill -KILL $pid; exit 3; }
for i in $(seq 1 100); do grep -q "app scheme: 200 /index.html" "$2" 2>/dev/null && break; sleep 0.1; done
xwininfo -id "$id" | grep -E "Width|Height"
xprop -id "$id" WM_NORMAL_HINTS WM_NAME _NET_WM_ICON | grep -E "minimum size|WM_NAME|_NET_WM_ICON" | cut -c1-80
kill -TERM $pid
for i in $(seq 1 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
wait $pid
echo "exit=$?"
)SH";
  fs::path trace = home.path() / "trace.log";
  auto env = home.env();
  env.push_back("VELMORA_WEBVIEW_TRACE=1");
  // The program's trace goes to its own file so the script can wait for the page request.
  fs::path wrapper = home.path() / "program.sh";
  // exec replaces the shell, so the pid that the script signals and waits for is the program's
  // own.
  std::ofstream(wrapper) << "#!/bin/sh\nexec \"" << kBinary << "\" \"$@\" 2>>\"" << trace.string() << "\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  // With the debug API serving: ending must not wait for its server loop.
  auto outcome = run({kWithXvfb, "/bin/bash", script.string(), wrapper.string(), trace.string(),
                      std::to_string(free_port())},
                     env, {}, std::chrono::seconds(60));
  std::ifstream in(trace);
  std::string served((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(outcome.timed_out) << outcome.output;
  // The script ends with an echo, so zero here only says that it ran to its end; the program's own
  // code is in the printed exit= line.
  EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("Width: 1000"), std::string::npos) << outcome.output;
  EXPECT_NE(outcome.output.find("Height: 680"), std::string::npos) << outcome.output;
  EXPECT_NE(outcome.output.find("minimum size: 900 by 620"), std::string::npos) << outcome.output;
  EXPECT_NE(outcome.output.find("WM_NAME(STRING) = \"Velmora Flasher\""), std::string::npos)
      << outcome.output;
  // xprop prints the equals sign only when the property exists; cut in the script drops the long
  // pixel data.
  EXPECT_NE(outcome.output.find("_NET_WM_ICON(CARDINAL) = "), std::string::npos) << outcome.output;
  EXPECT_NE(outcome.output.find("exit=0"), std::string::npos) << outcome.output;
  EXPECT_NE(served.find("app scheme: 200 /index.html"), std::string::npos) << served;
}

// The flag must select the helper in any position: alone, after a switch, and after an option with
// its value.
TEST(Startup, HelperModeNeverTouchesTheDisplay) {
  // Without options the helper ends with 2; with DISPLAY unset a GUI start would fail with 101.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {kBinary, "--flash-helper"},
           {kBinary, "--background", "--flash-helper"},
           {kBinary, "--debug-port", "9999", "--flash-helper", "--device"}}) {
    auto outcome = run(args, {}, {"DISPLAY", "WAYLAND_DISPLAY"}, std::chrono::seconds(20));
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_code, 2) << args.size() << " args: " << outcome.output;
  }
}

// Only the exact spelling selects the helper: a value, other capitals or a single dash leave the
// flag unrecognised, and the start then ends with 101 instead of the helper's 2.
TEST(Startup, GuiFailuresEndWithCode101AndAMessage) {
  TempHome home;
  // Close relatives of the helper flag start the GUI, which has no display here.
  for (const char* almost : {"--flash-helper=1", "--Flash-Helper", "-flash-helper"}) {
    auto outcome = run({kBinary, almost}, home.env(), {"DISPLAY", "WAYLAND_DISPLAY"},
                       std::chrono::seconds(20));
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_code, 101) << almost;
    EXPECT_NE(outcome.output.find("Failed to build the application"), std::string::npos)
        << outcome.output;
  }
  // This failure also ends with 101, so only the message shows that the bad argument, not the
  // display, stopped the start.
  auto outcome = run({kBinary, "--background", "bad\xff"}, home.env(), {"DISPLAY"},
                     std::chrono::seconds(20));
  EXPECT_EQ(outcome.exit_code, 101);
  EXPECT_NE(outcome.output.find("not valid UTF-8"), std::string::npos) << outcome.output;
}

TEST(Startup, ArgumentsMustBeWellFormedUtf8) {
  struct Case {
    std::string arg;
    bool ok;
  };
  // The accepted text mixes characters of one, two, three and four bytes; each refused one breaks
  // a different rule of the encoding.
  for (const auto& c : std::vector<Case>{{"plain", true},
                                         {"Grüße ✈ 🚁", true},
                                         {"\xff", false},
                                         {"\xc3", false},           // truncated
                                         {"\xc0\xaf", false},       // overlong
                                         {"\xed\xa0\x80", false},   // surrogate
                                         {"\xf4\x90\x80\x80", false}}) {  // above U+10FFFF
    std::string copy = c.arg;
    char* argv[] = {const_cast<char*>("velmora-flasher"), copy.data()};
    int bad = -1;
    EXPECT_EQ(velmora_flasher::startup::arguments_are_text(2, argv, &bad), c.ok) << c.arg;
    if (!c.ok) {
      EXPECT_EQ(bad, 1);
    }
  }
}

namespace {

// Threads of this process, counted from /proc.
std::size_t thread_count() {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

}  // namespace

TEST(Startup, FlasherOpsBlockingWorkUsesTheSharedRunTimesPool) {
  // Bring the shared run time up first, so that its threads are already counted.
  auto up = std::make_shared<std::promise<void>>();
  auto running = up->get_future();
  platform::webview::spawn_blocking([up] { up->set_value(); });
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  velmora_flasher::startup::use_runtime_blocking_pool();
  const std::size_t before = thread_count();

  // Shared with the jobs, which may outlive a failed wait.
  constexpr int kJobs = 8;
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto all = std::make_shared<std::promise<void>>();
  auto done = all->get_future();
  for (int i = 0; i < kJobs; ++i) {
    flasher_ops::blocking_pool::dispatch_blocking([ran, all] {
      // The increment yields the new value, so just one job sees 8 and fulfils the promise; a
      // second set_value would throw.
      if (++*ran == kJobs) all->set_value();
    });
  }
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(thread_count(), before) << "flasher-ops started a blocking pool of its own";

  // Cleared before the run time shuts down, so that later flasher-ops work is not handed to a pool
  // that has ended.
  flasher_ops::blocking_pool::set_blocking_dispatcher({});
  platform::webview::shutdown_runtime();
}

TEST(Startup, DebugApiOfTheRunningApplication) {
  TempHome home;
  // Two megabytes of nesting, under the body limit; then a second instance on the same port,
  // and a third whose --debug-port is not a port. Each GUI writes its errors to its own file.
  const fs::path deep = home.path() / "deep.json";
  // 1,000,000 opening and as many closing brackets are well-formed JSON of 2,000,000 bytes, so the
  // test is about depth and not about a syntax error.
  std::ofstream(deep) << std::string(1000000, '[') << std::string(1000000, ']');
  fs::path script = home.path() / "drive.sh";
  // Arguments: $1 the program, $2 the port, $3 the nested body, $4 the directory for the error
  // files. The first instance must answer /health before the second starts, or the two could race
  // for the port. Health is asked again after the nested body and once more after the other two
  // have started, to show that the first still serves.
  std::ofstream(script) << R"SH(
set -u
bin=$1 port=$2 deep=$3 dir=$4
ask() { curl -s --noproxy '*' -m 30 -H 'X-Velmora-Flasher-Debug: 1' "$@"; }
"$bin" --debug-port "$port" 2>"$dir/first.err" & first=$!
for i in $(seq 1 150); do ask -o /dev/null "http://127.0.0.1:$port/health" && break; sleep 0.1; done
echo "deep=$(ask -o /dev/null -w '%{http_code}' --data-binary "@$deep" "http://127.0.0.1:$port/action")"
echo "health=$(ask "http://127.0.0.1:$port/health")"
"$bin" --debug-port "$port" 2>"$dir/second.err" & second=$!
"$bin" --debug-port abc 2>"$dir/third.err" & third=$!
for i in $(seq 1 150); do
  grep -q "debug api" "$dir/second.err" && grep -q "debug api" "$dir/third.err" && break
  sleep 0.1
done
for i in $(seq 1 150); do
  [ "$(xwininfo -root -tree | grep -c '"Velmora Flasher"')" -ge 3 ] && break
  sleep 0.1
done
echo "windows=$(xwininfo -root -tree | grep -c '"Velmora Flasher"')"
for pid in $first $second $third; do kill -0 $pid && echo "alive"; done
echo "still=$(ask "http://127.0.0.1:$port/health")"
kill -TERM $first $second $third
wait
grep "debug api" "$dir/first.err" "$dir/second.err" "$dir/third.err"
echo done
)SH";
  const int port = free_port();
  auto outcome = run({kWithXvfb, "/bin/bash", script.string(), kBinary, std::to_string(port), deep.string(),
                      home.path().string()},
                     home.env(), {}, std::chrono::seconds(90));
  ASSERT_FALSE(outcome.timed_out) << outcome.output;
  const std::string health = "{\"allowWrite\":false,\"app\":\"velmora-flasher\",\"version\":\"";
  EXPECT_NE(outcome.output.find("deep=400"), std::string::npos) << outcome.output;
  EXPECT_NE(outcome.output.find("health=" + health), std::string::npos) << outcome.output;
  EXPECT_NE(outcome.output.find("still=" + health), std::string::npos) << outcome.output;
  // One line for each process that kill -0 still finds: a busy or malformed port turns off the
  // debug API, not the application.
  EXPECT_NE(outcome.output.find("alive\nalive\nalive\n"), std::string::npos) << outcome.output;
  EXPECT_NE(outcome.output.find("windows=3"), std::string::npos) << outcome.output;
  // grep puts the file's name before each line because it is given several files, which ties every
  // message to its instance.
  EXPECT_NE(outcome.output.find("second.err:debug api cannot listen on 127.0.0.1:" + std::to_string(port) +
                                ": Address already in use\n"),
            std::string::npos)
      << outcome.output;
  EXPECT_NE(outcome.output.find("third.err:debug api is off: --debug-port needs a port number from 0 to 65535, "
                                "not \"abc\"\n"),
            std::string::npos)
      << outcome.output;
  // grep prints nothing for a file without a match, so this says that the instance holding the
  // port reported no debug API trouble.
  EXPECT_EQ(outcome.output.find("first.err:"), std::string::npos) << outcome.output;
}
