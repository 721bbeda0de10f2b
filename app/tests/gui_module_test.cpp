// The executable's split into the helper and the GUI module: what the executable links, what
// the module exports, and that the executable carries its module and needs no file beside it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/child_run.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kBuiltApp = fs::path(VELMORA_BINARY_DIR) / "app";
const fs::path kBinary = kBuiltApp / "velmora-flasher";
const fs::path kModule = kBuiltApp / "velmora-flasher-gui.so";
const fs::path kEmbedded = kBuiltApp / "velmora-flasher-gui.embedded.bin";
const fs::path kWithXvfb = fs::path(VELMORA_SOURCE_DIR) / "platform/webview/tests/with-xvfb";

using Outcome = velmora_flasher::testing::ChildRun;

// Runs argv in `cwd` with the environment changes (NAME=value sets, NAME alone removes); kills
// its process group when it overruns `limit`.
Outcome run(const std::vector<std::string>& argv, const fs::path& cwd = fs::temp_directory_path(),
            const std::vector<std::string>& env_changes = {},
            std::chrono::seconds limit = std::chrono::seconds(30)) {
  return velmora_flasher::testing::run_child(argv, env_changes, limit, cwd);
}

// A private directory with nothing in it but what a test puts there, removed afterwards. It
// is in the build directory, on the same file system as the built files.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::path(VELMORA_BINARY_DIR) / "velmora-gui-module-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::vector<std::string> home_env() const {
    return {"HOME=" + path_.string(), "XDG_CONFIG_HOME=" + (path_ / "config").string(),
            "XDG_DATA_HOME=" + (path_ / "data").string(), "XDG_CACHE_HOME=" + (path_ / "cache").string()};
  }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Exported symbol names of a shared object.
std::vector<std::string> exported_symbols(const fs::path& object, std::string* output) {
  auto exported = run({"nm", "-D", "--defined-only", object.string()});
  *output = exported.output;
  std::istringstream lines(exported.output);
  std::vector<std::string> symbols;
  for (std::string line; std::getline(lines, line);) symbols.push_back(line.substr(line.rfind(' ') + 1));
  return exported.exit_code == 0 ? symbols : std::vector<std::string>{};
}

TEST(GuiModule, TheExecutableLinksNoneOfTheGuiAndTheModuleExportsOnlyItsEntry) {
  auto needed = run({"readelf", "-d", kBinary.string()});
  ASSERT_EQ(needed.exit_code, 0) << needed.output;
  ASSERT_NE(needed.output.find("(NEEDED)"), std::string::npos) << needed.output;
  for (const char* gui_library : {"libgtk", "libgdk", "libwebkit2gtk", "libjavascriptcore", "libsoup",
                                  "libbrotli", "libsodium", "libcurl"}) {
    EXPECT_EQ(needed.output.find(gui_library), std::string::npos) << gui_library << "\n" << needed.output;
  }

  // Both the module as linked and the stripped copy that the executable carries.
  for (const fs::path& module : {kModule, kEmbedded}) {
    std::string output;
    EXPECT_EQ(exported_symbols(module, &output), std::vector<std::string>{"velmora_flasher_gui_main"})
        << module << "\n" << output;
  }
}

TEST(GuiModule, TheExecutableCarriesTheModuleOfItsOwnBuildStrippedAndReadOnly) {
  const std::string module = read_file(kModule);
  const std::string embedded = read_file(kEmbedded);
  const std::string executable = read_file(kBinary);
  ASSERT_GT(embedded.size(), 1024u * 1024u);
  EXPECT_EQ(embedded.compare(0, 4, "\x7f" "ELF"), 0);
  EXPECT_LE(embedded.size(), module.size());
  auto symbols = run({"readelf", "-S", "-W", kEmbedded.string()});
  EXPECT_EQ(symbols.output.find(".symtab"), std::string::npos) << symbols.output;
  EXPECT_EQ(symbols.output.find(".debug_info"), std::string::npos) << symbols.output;

  // The bytes are in the executable as they are, whole.
  auto at = std::search(executable.begin(), executable.end(),
                        std::boyer_moore_horspool_searcher(embedded.begin(), embedded.end()));
  ASSERT_NE(at, executable.end()) << "the executable does not hold the module of this build";

  // ...inside a loaded segment that is neither writable nor executable, and the stack stays
  // non-executable.
  auto segments = run({"readelf", "-l", "-W", kBinary.string()});
  ASSERT_EQ(segments.exit_code, 0) << segments.output;
  const auto offset = static_cast<unsigned long long>(at - executable.begin());
  bool inside_read_only = false;
  std::istringstream lines(segments.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string type, off, vaddr, paddr, filesz, memsz;
    fields >> type >> off >> vaddr >> paddr >> filesz >> memsz;
    std::string flags;
    std::getline(fields, flags);
    flags = flags.substr(0, flags.find("0x"));
    if (type == "GNU_STACK") EXPECT_EQ(flags.find('E'), std::string::npos) << line;
    if (type != "LOAD") continue;
    const auto begin = std::stoull(off, nullptr, 16), size = std::stoull(filesz, nullptr, 16);
    if (offset >= begin && offset + embedded.size() <= begin + size) {
      inside_read_only = flags.find('W') == std::string::npos && flags.find('E') == std::string::npos;
      EXPECT_TRUE(inside_read_only) << line;
    }
  }
  EXPECT_TRUE(inside_read_only) << segments.output;
  EXPECT_NE(segments.output.find("GNU_STACK"), std::string::npos) << segments.output;
}

TEST(GuiModule, ACopyOfTheExecutableAloneStartsItsGuiAndIgnoresFilesBesideIt) {
  TempDir dir;
  const fs::path alone = dir.path() / "bin/velmora-flasher";
  fs::create_directories(alone.parent_path());
  fs::copy_file(kBinary, alone);
  // What an older build looked for: a module beside the executable and in ../lib. Here they
  // are broken files, and the GUI starts all the same because it never opens them.
  std::ofstream(dir.path() / "bin/velmora-flasher-gui.so") << "not ELF\n";
  fs::create_directories(dir.path() / "lib/velmora-flasher");
  std::ofstream(dir.path() / "lib/velmora-flasher/velmora-flasher-gui.so") << "not ELF\n";

  // With no display the start-up inside the module runs and fails to build the application.
  std::vector<std::string> env = dir.home_env();
  env.insert(env.end(), {"DISPLAY", "WAYLAND_DISPLAY"});
  auto headless = run({alone.string()}, dir.path(), env);
  ASSERT_FALSE(headless.timed_out) << headless.output;
  EXPECT_EQ(headless.exit_code, 101) << headless.output;
  EXPECT_NE(headless.output.find("Failed to build the application"), std::string::npos) << headless.output;
  EXPECT_EQ(headless.output.find("Failed to start the application"), std::string::npos) << headless.output;

  // The helper needs no module at all.
  auto helper = run({alone.string(), "--flash-helper"}, dir.path(), env);
  EXPECT_EQ(helper.exit_code, 2) << helper.output;
  EXPECT_NE(helper.output.find("flash-helper: missing --device"), std::string::npos) << helper.output;

  // In a private X server the main window opens; the module is mapped from the in-memory file
  // only, and a session-end signal ends the program cleanly.
  const fs::path script = dir.path() / "drive.sh";
  std::ofstream(script) << R"SH(
set -u
"$1" & pid=$!
for i in $(seq 1 150); do
  id=$(xwininfo -name "Velmora Flasher" 2>/dev/null | sed -n 's/.*Window id: \(0x[0-9a-f]*\).*/\1/p')
  [ -n "$id" ] && break
  sleep 0.1
done
[ -n "$id" ] || { echo "no window"; kill -KILL $pid; exit 3; }
echo "window open"
grep -o "/memfd:velmora-flasher-gui[^ ]*" /proc/$pid/maps | sort -u
grep -c "velmora-flasher-gui.so" /proc/$pid/maps | sed 's/^/module files mapped: /'
kill -TERM $pid
for i in $(seq 1 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
wait $pid
echo "exit=$?"
)SH";
  auto gui_env = dir.home_env();
#if defined(__SANITIZE_ADDRESS__)
  // LeakSanitizer's tracer cannot stop WebKit's threads as the window process exits (it
  // crashes itself): that process's leaks are not checked here.
  const char* asan = std::getenv("ASAN_OPTIONS");
  gui_env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0");
#endif
  auto gui = run({kWithXvfb.string(), "/bin/bash", script.string(), alone.string()}, dir.path(), gui_env,
                 std::chrono::seconds(60));
  ASSERT_FALSE(gui.timed_out) << gui.output;
  EXPECT_EQ(gui.exit_code, 0) << gui.output;
  EXPECT_NE(gui.output.find("window open"), std::string::npos) << gui.output;
  EXPECT_NE(gui.output.find("/memfd:velmora-flasher-gui"), std::string::npos) << gui.output;
  EXPECT_NE(gui.output.find("module files mapped: 0"), std::string::npos) << gui.output;
  EXPECT_NE(gui.output.find("exit=0"), std::string::npos) << gui.output;
}

}  // namespace
