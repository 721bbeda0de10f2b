// The autostart entry and the opener, without a window.
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "core.hpp"
#include "platform_webview/plugins/autostart.hpp"
#include "platform_webview/plugins/opener.hpp"

using namespace platform::webview;
namespace fs = std::filesystem;

namespace {

// The autostart tests write a desktop entry into a temporary config folder and read it back as a
// launcher would, so the quoting is judged by the argument list that comes out. The opener test
// puts a recording xdg-open first in PATH and compares the arguments it received. Both steer the
// code through process-wide environment variables, which have to be set before the call that reads
// them. Files live in a per-test folder that its destructor removes.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/velmora-webview-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a desktop session does with the entry: read Exec with the key-file rules, undo the
// field-code escape, split it into words with the shell-like rules of the launcher.
std::vector<std::string> launcher_argv(const fs::path& entry) {
  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  EXPECT_TRUE(g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, &error));
  gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", &error);
  EXPECT_NE(exec, nullptr);
  // EXPECT_NE does not end the function, so a missing Exec key still reaches this line; building a
  // string from null would be undefined.
  std::string line = exec ? exec : "";
  g_free(exec);
  g_key_file_free(file);
  std::string unescaped;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Of a doubled percent sign the first is skipped and the second kept: 100%% becomes 100%. A
    // single percent sign, also one at the very end, passes through unchanged.
    if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '%') ++i;
    unescaped.push_back(line[i]);
  }
  gint argc = 0;
  gchar** argv = nullptr;
  EXPECT_TRUE(g_shell_parse_argv(unescaped.c_str(), &argc, &argv, &error)) << unescaped;
  // When parsing fails, argc stays 0 and argv null: the range is empty, the caller compares
  // against an empty list, and g_strfreev accepts the null.
  std::vector<std::string> out(argv, argv + argc);
  g_strfreev(argv);
  return out;
}

// The tests expect both values in the entry: the identifier as the file name before .desktop, the
// product name in the Name key.
std::shared_ptr<detail::Core> core_named(const std::string& id) {
  auto core = std::make_shared<detail::Core>();
  core->context.product_name = "Velmora Flasher";
  core->context.identifier = id;
  return core;
}

}  // namespace

TEST(Autostart, ExecLineSurvivesSpacesPercentAndShellCharacters) {
  TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  AutostartPlugin plugin({"--background"});
  for (const std::string exe : {"/opt/Velmora Flasher/bin/velmora-flasher",
                                "/home/op/100% sure/velmora",
                                "/home/op/a\"b$c`d\\e/velmora",
                                "/plain/velmora-flasher"}) {
    // One plugin object serves all four paths, so each round also checks that enable() replaces
    // the entry left by the round before.
    plugin.set_executable(exe);
    ASSERT_TRUE(plugin.initialize(AppHandle(core_named("one.velmora.flasher"))));
    ASSERT_TRUE(plugin.enable());
    auto entry = plugin.entry_path();
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, dir.path() / "autostart" / "one.velmora.flasher.desktop");
    EXPECT_EQ(launcher_argv(*entry), (std::vector<std::string>{exe, "--background"})) << exe;
  }
  EXPECT_EQ(desktop_exec_line({"/opt/Velmora Flasher/run", "--background"}),
            "\"/opt/Velmora Flasher/run\" --background");
  EXPECT_EQ(desktop_exec_line({"/x/100%"}), "/x/100%%");
  // One backslash becomes four: quoting the argument doubles it to two, and the key-file string
  // rules double those again. launcher_argv undoes the same two layers in reverse, four to two in
  // the key file, two to one in the shell split.
  EXPECT_EQ(desktop_exec_line({"/a b/c\\d"}), "\"/a b/c\\\\\\\\d\"");
  unsetenv("XDG_CONFIG_HOME");
}

TEST(Autostart, EnableDisableAndQueryTheEntry) {
  TempDir dir;
  // The cfg folder does not exist yet, so enable() has to create it along with the autostart
  // folder inside.
  setenv("XDG_CONFIG_HOME", (dir.path() / "cfg").c_str(), 1);
  AutostartPlugin plugin({"--background"});
  plugin.set_executable("/usr/bin/velmora-flasher");
  ASSERT_TRUE(plugin.initialize(AppHandle(core_named("one.velmora.flasher"))));
  EXPECT_EQ(plugin.is_enabled(), false);
  ASSERT_TRUE(plugin.enable());  // creates the autostart folder
  EXPECT_EQ(plugin.is_enabled(), true);
  ASSERT_TRUE(plugin.enable());  // idempotent
  std::string text = slurp(*plugin.entry_path());
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("Name=Velmora Flasher\n"), std::string::npos);
  EXPECT_NE(text.find("Exec=/usr/bin/velmora-flasher --background\n"), std::string::npos);
  // A temporary file left beside the entry after writing would show up here.
  EXPECT_FALSE(fs::exists(dir.path() / "cfg" / "autostart" / "one.velmora.flasher.desktop.tmp"));
  ASSERT_TRUE(plugin.disable());
  EXPECT_EQ(plugin.is_enabled(), false);
  ASSERT_TRUE(plugin.disable());  // nothing to remove is fine

  // A folder that cannot be written gives a message, not a crash.
  fs::create_directories(dir.path() / "ro");
  // A regular file under the folder's name blocks the write for root as well, which removing write
  // permission would not.
  std::ofstream(dir.path() / "ro" / "autostart") << "a file where the folder should be";
  setenv("XDG_CONFIG_HOME", (dir.path() / "ro").c_str(), 1);
  // The plugin is not initialized again after the variable changed, so this relies on the config
  // folder being looked up at each call.
  auto failed = plugin.enable();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("autostart"), std::string::npos) << failed.error();
  unsetenv("XDG_CONFIG_HOME");
}

TEST(Opener, OnlyFourSchemesAreOpenedAndNeverThroughAShell) {
  struct Case {
    const char* url;
    bool allowed;
  };
  // The upper-case HTTP row needs a scheme comparison that ignores case; the bare https: row needs
  // something after the colon, and a plain path or an empty string has no scheme at all.
  for (const auto& c : {Case{"https://velmora.one/help", true}, Case{"HTTP://example.test/x", true},
                        Case{"mailto:ops@example.test", true}, Case{"tel:+4912345", true},
                        Case{"file:///etc/passwd", false}, Case{"javascript:alert(1)", false},
                        Case{"ftp://example.test", false}, Case{"velmora://localhost/", false},
                        Case{"https:", false}, Case{"/usr/bin/xterm", false},
                        Case{"", false}, Case{"smb://host/share", false}}) {
    EXPECT_EQ(opener_allows(c.url), c.allowed) << c.url;
  }

  TempDir dir;
  fs::path record = dir.path() / "opened";
  fs::path fake = dir.path() / "xdg-open";
  // The record appears whole, by a rename, once the fake is done: a reader polling for it must
  // never see the file the shell has created but not yet written.
  std::ofstream(fake) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record.string()
                      << ".$$' && mv -f '" << record.string() << ".$$' '" << record.string() << "'\n";
  fs::permissions(fake, fs::perms::owner_all);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The fake's folder goes in front so that it is found before a real xdg-open; the old value
  // stays behind it because the script still needs mv.
  setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  // The fake starts detached; on a loaded machine a shell can take seconds to get going.
  auto wait_for_record = [&record] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) {
      // FALSE makes the iteration return at once when no event is pending, so the loop gets back
      // to its deadline check.
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };

  EXPECT_FALSE(OpenerPlugin::open_url("file:///etc/passwd"));
  // A shell would split this at the semicolon and the ampersand, run touch and expand $(id).
  // Passed as one argument it comes back as a single unchanged line, and the file pwned is never
  // created.
  std::string tricky = "https://example.test/a;touch " + (dir.path() / "pwned").string() + "&b=$(id)";
  ASSERT_TRUE(OpenerPlugin::open_url(tricky));
  wait_for_record();
  EXPECT_EQ(slurp(record), tricky + "\n");
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));

  // Without a file manager on the session bus, revealing opens the file's folder.
  fs::remove(record);
  // No socket exists at this path, so connecting to the session bus fails and reveal() has to take
  // its fallback.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path() / "no-bus").string()).c_str(), 1);
  fs::create_directories(dir.path() / "logs dir");
  std::ofstream(dir.path() / "logs dir" / "events.jsonl") << "";
  ASSERT_TRUE(OpenerPlugin::reveal(dir.path() / "logs dir" / "events.jsonl"));
  wait_for_record();
  setenv("PATH", old_path.c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(slurp(record), (dir.path() / "logs dir").string() + "\n");
}
