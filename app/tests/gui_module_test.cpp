// The executable's split into the helper and the GUI module: what the executable links, what
// the module exports, and where the executable looks for the module.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const fs::path kBuiltApp = fs::path(VELMORA_BINARY_DIR) / "app";
const fs::path kBinary = kBuiltApp / "velmora-flasher";
const fs::path kModule = kBuiltApp / "velmora-flasher-gui.so";

struct Outcome {
  int exit_code = -1;
  std::string output;  // standard output and error together
};

// Runs argv in `cwd` with the environment changes (NAME=value sets, NAME alone removes).
Outcome run(const std::vector<std::string>& argv, const fs::path& cwd = fs::temp_directory_path(),
            const std::vector<std::string>& env_changes = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& c : env_changes) drop = drop || c.substr(0, c.find('=')) == name;
    if (!drop) env.push_back(entry);
  }
  for (const auto& c : env_changes) {
    if (c.find('=') != std::string::npos) env.push_back(c);
  }
  std::vector<char*> raw_env, raw_argv;
  for (auto& e : env) raw_env.push_back(e.data());
  raw_env.push_back(nullptr);
  std::vector<std::string> args = argv;
  for (auto& a : args) raw_argv.push_back(a.data());
  raw_argv.push_back(nullptr);

  fs::path log = fs::temp_directory_path() / ("velmora-gui-module-" + std::to_string(getpid()) + ".log");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, raw_argv[0], &actions, nullptr, raw_argv.data(), raw_env.data());
  posix_spawn_file_actions_destroy(&actions);
  Outcome outcome;
  if (rc != 0) {
    outcome.output = "cannot start " + argv[0];
    return outcome;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  std::ifstream in(log);
  outcome.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  fs::remove(log);
  return outcome;
}

// A directory tree in the build directory, so that the built files can be hard-linked into it
// rather than copied.
class TempTree {
 public:
  TempTree() {
    std::string pattern = (fs::path(VELMORA_BINARY_DIR) / "velmora-gui-module-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Puts `from` at the relative path `to` (a hard link, else a copy), making the directories
  // on the way.
  fs::path place(const fs::path& from, const fs::path& to) const {
    fs::create_directories((path_ / to).parent_path());
    std::error_code ec;
    fs::create_hard_link(from, path_ / to, ec);
    if (ec) fs::copy_file(from, path_ / to);
    return path_ / to;
  }

 private:
  fs::path path_;
};

// A GUI start with no display: the start-up inside the module runs and fails to build the
// application, which shows that the module was loaded.
const std::vector<std::string> kNoDisplay = {"DISPLAY", "WAYLAND_DISPLAY"};
constexpr const char* kGuiRan = "Failed to build the application";

// The path of a shared library this test process has mapped.
std::string mapped_library(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    auto slash = line.find('/');
    if (slash != std::string::npos && line.find(name, slash) != std::string::npos) return line.substr(slash);
  }
  return {};
}

TEST(GuiModule, TheExecutableLinksNoneOfTheGuiAndTheModuleExportsOnlyItsEntry) {
  auto needed = run({"readelf", "-d", kBinary.string()});
  ASSERT_EQ(needed.exit_code, 0) << needed.output;
  ASSERT_NE(needed.output.find("(NEEDED)"), std::string::npos) << needed.output;
  for (const char* gui_library : {"libgtk", "libgdk", "libwebkit2gtk", "libjavascriptcore", "libsoup",
                                  "libbrotli", "libsodium", "libcurl"}) {
    EXPECT_EQ(needed.output.find(gui_library), std::string::npos) << gui_library << "\n" << needed.output;
  }

  auto exported = run({"nm", "-D", "--defined-only", kModule.string()});
  ASSERT_EQ(exported.exit_code, 0) << exported.output;
  std::istringstream lines(exported.output);
  std::vector<std::string> symbols;
  for (std::string line; std::getline(lines, line);) symbols.push_back(line.substr(line.rfind(' ') + 1));
  EXPECT_EQ(symbols, std::vector<std::string>{"velmora_flasher_gui_main"}) << exported.output;
}

TEST(GuiModule, IsFoundBesideTheExecutableOrInTheInstalledLibraryDirectoryOnly) {
  TempTree tree;
  const fs::path alone = tree.place(kBinary, "alone/velmora-flasher");
  // Places a careless search would find: the current directory and LD_LIBRARY_PATH.
  tree.place(kModule, "cwd/velmora-flasher-gui.so");
  tree.place(kModule, "ldpath/velmora-flasher-gui.so");
  std::vector<std::string> env = kNoDisplay;
  env.push_back("LD_LIBRARY_PATH=" + (tree.path() / "ldpath").string());
  auto missing = run({alone.string()}, tree.path() / "cwd", env);
  EXPECT_EQ(missing.exit_code, 101) << missing.output;
  EXPECT_NE(missing.output.find("the GUI module velmora-flasher-gui.so is neither in " +
                                (tree.path() / "alone").string() + " nor in " +
                                (tree.path() / "lib/velmora-flasher").string()),
            std::string::npos)
      << missing.output;
  EXPECT_EQ(missing.output.find(kGuiRan), std::string::npos) << missing.output;

  // The helper needs no module at all.
  auto helper = run({alone.string(), "--flash-helper"}, tree.path() / "cwd", env);
  EXPECT_EQ(helper.exit_code, 2) << helper.output;
  EXPECT_NE(helper.output.find("flash-helper: missing --device"), std::string::npos) << helper.output;

  // Installed layout, started through a symbolic link elsewhere: /proc/self/exe names the
  // real file, so the module is found relative to it.
  const fs::path installed = tree.place(kBinary, "prefix/bin/velmora-flasher");
  tree.place(kModule, "prefix/lib/velmora-flasher/velmora-flasher-gui.so");
  fs::create_directories(tree.path() / "links");
  fs::create_symlink(installed, tree.path() / "links/velmora-flasher");
  for (const fs::path& start : {installed, tree.path() / "links/velmora-flasher"}) {
    auto gui = run({start.string()}, tree.path(), kNoDisplay);
    EXPECT_EQ(gui.exit_code, 101) << start << ": " << gui.output;
    EXPECT_NE(gui.output.find(kGuiRan), std::string::npos) << start << ": " << gui.output;
  }

  // Beside the executable (the build tree's layout) comes first.
  const fs::path beside = tree.place(kBinary, "portable/velmora-flasher");
  tree.place(kModule, "portable/velmora-flasher-gui.so");
  auto gui = run({beside.string()}, tree.path(), kNoDisplay);
  EXPECT_EQ(gui.exit_code, 101) << gui.output;
  EXPECT_NE(gui.output.find(kGuiRan), std::string::npos) << gui.output;
}

TEST(GuiModule, AModuleThatCannotBeUsedEndsTheStartWithCode101AndNamesIt) {
  const std::string not_ours = mapped_library("libstdc++.so");
  ASSERT_FALSE(not_ours.empty());
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"not a shared object", [](const fs::path& p) { std::ofstream(p) << "not ELF\n"; }, "cannot load "},
      {"empty", [](const fs::path& p) { std::ofstream{p}; }, "cannot load "},
      {"a library without the entry", [&](const fs::path& p) { fs::copy_file(not_ours, p); },
       "has no entry velmora_flasher_gui_main"},
  };
  for (const auto& c : cases) {
    TempTree tree;
    const fs::path exe = tree.place(kBinary, "bin/velmora-flasher");
    const fs::path broken = tree.path() / "bin/velmora-flasher-gui.so";
    c.make(broken);
    // A good module further down the search is not a stand-in for a broken one beside it.
    tree.place(kModule, "lib/velmora-flasher/velmora-flasher-gui.so");
    auto outcome = run({exe.string()}, tree.path(), kNoDisplay);
    EXPECT_EQ(outcome.exit_code, 101) << c.what << ": " << outcome.output;
    EXPECT_NE(outcome.output.find("Failed to start the application: "), std::string::npos)
        << c.what << ": " << outcome.output;
    EXPECT_NE(outcome.output.find(c.expected), std::string::npos) << c.what << ": " << outcome.output;
    EXPECT_NE(outcome.output.find(broken.string()), std::string::npos) << c.what << ": " << outcome.output;
    EXPECT_EQ(outcome.output.find(kGuiRan), std::string::npos) << c.what << ": " << outcome.output;
  }
}

}  // namespace
