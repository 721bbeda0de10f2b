// The settings store on real files: location, identity rule, replacement, damaged files, and
// updates from several processes at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "settings/settings_json.hpp"
#include "settings/settings_store.hpp"
#include "support/text_files.hpp"

namespace velmora_flasher::settings {
namespace {
namespace fs = std::filesystem;
using app_testing::slurp;
using app_testing::spill;

// Gives the damaged-file test a text that differs from the defaults, so a board surviving from a
// broken file would be noticed.
Settings with_board(std::string board) {
  Settings s;
  s.board = std::move(board);
  return s;
}

// The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
// bits, so a plain private file gives exactly 0600. If stat fails, the failure is recorded and the
// zeroed struct gives 0.
unsigned mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Each test gets a temporary tree of its own. The settings directory is only named here and not
// created, so a test decides whether the store finds it, has to make it, or meets something else
// in its place.
class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/velmora-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    dir = root / "config" / "one.velmora.flasher";
  }
  void TearDown() override {
    // Cleanup is best effort: many tests leave no settings file, and the error code overloads keep
    // that from throwing.
    std::error_code ignored;
    fs::permissions(dir / "settings.json", fs::perms::owner_all, ignored);
    fs::remove_all(root, ignored);
  }

  // Every call builds a new store, so nothing held in memory can pass from one step of a test to
  // the next and each result has to come from the files. Both callbacks use this fixture, which
  // therefore has to outlive the store.
  SettingsStore store() {
    return SettingsStore([this]() -> platform::Result<fs::path> { return dir; }, [this] { ++marks; });
  }
  fs::path file() const { return dir / "settings.json"; }
  // Writes the text directly, bypassing the store, so a test can plant content or permissions that
  // the store would not produce itself.
  void store_text(const std::string& text) {
    fs::create_directories(dir);
    spill(file(), text);
  }

  fs::path root;
  fs::path dir;
  // Counts the calls of the store's second callback. A forked child increments its own copy, so
  // the parent sees only the calls made in its own process.
  std::atomic<int> marks = 0;
};

TEST_F(SettingsStoreTest, FirstReadCreatesThePrivateDirectoryAndWritesNothing) {
  auto read = store().read_settings();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, Settings{});
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_FALSE(fs::exists(file()));
  // Reading does not even leave a lock file behind; the update test below is where one appears.
  EXPECT_FALSE(fs::exists(dir / "settings.json.lock"));
}

TEST_F(SettingsStoreTest, LocationFailures) {
  SettingsStore nowhere([]() -> platform::Result<fs::path> {
    return platform::fail("This system has no config directory");
  });
  EXPECT_EQ(nowhere.read_settings().error(), "No config directory: This system has no config directory");
  EXPECT_EQ(nowhere.update_settings(nlohmann::json::object()).error(),
            "No config directory: This system has no config directory");

  // A regular file takes the name of the parent directory, so creating the settings directory
  // beneath it fails with ENOTDIR whoever runs the test, root included.
  spill(root / "config", "a file where the directory should be");
  EXPECT_EQ(store().read_settings().error(), "Failed to create config directory: Not a directory");
  EXPECT_EQ(store().update_settings(nlohmann::json::object()).error(),
            "Failed to create config directory: Not a directory");
  // These two queries report no error text: a location that cannot be used reads as background
  // mode off and as no value.
  EXPECT_FALSE(store().background_mode_enabled());
  EXPECT_FALSE(store().read_settings_field());
}

TEST_F(SettingsStoreTest, UpdateWritesTheGoldenFileAndRepliesWithTheSavedRecord) {
  // The patch also carries a key the record does not have. It is accepted, and the exact text
  // below shows that it is not stored.
  auto saved = store().update_settings(nlohmann::json::parse(
      R"({"board":"rpi","flashedHostnames":["drone-1","drone-2"],"sshMode":"disabled","unknown":1})"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(slurp(file()), R"({
  "ssid": null,
  "hostname": null,
  "wifiPassword": "",
  "controlServer": "",
  "authorizedKey": null,
  "noWifi": false,
  "telemetry": null,
  "installId": null,
  "flashedHostnames": [
    "drone-1",
    "drone-2"
  ],
  "tangUrls": [],
  "tangThreshold": 0,
  "tangCloud": false,
  "cloudLink": null,
  "authKey": "",
  "authKeyWrittenTo": null,
  "remoteAccess": null,
  "selfHosted": false,
  "headscaleUser": "",
  "sshMode": "disabled",
  "devicePassword": "",
  "fightMode": false,
  "encryption": false,
  "useLocalImage": false,
  "localImagePath": null,
  "board": "rpi",
  "backgroundBackups": null
})");
  EXPECT_EQ(mode_of(file()), 0600u);
  auto read = store().read_settings();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *saved);
  // The lock file stays after the update. An flock belongs to the opened file and not to its name,
  // so with a file deleted each time two processes could hold locks on different files.
  EXPECT_TRUE(fs::exists(dir / "settings.json.lock"));
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
  EXPECT_FALSE(fs::exists(dir / "settings.json.bad"));
}

TEST_F(SettingsStoreTest, PatchesReplaceWholeValuesOrFailWithoutTouchingTheFile) {
  Settings stored;
  stored.ssid = "home";
  stored.tang_urls = {"http://a", "http://b"};
  stored.auth_key_written_to = KeyWrite{"d1", "2026-01-01T00:00:00Z"};
  // Stored in the compact form on purpose. The store writes the pretty form, so a refused patch
  // that still rewrote the file with equal values would change its bytes and be caught.
  const std::string stored_text = settings_to_compact_text(stored);

  // A case has either change or error_prefix, and the other is nullptr; error_prefix decides which
  // branch of the loop runs.
  struct Case {
    const char* name;
    const char* patch;
    void (*change)(Settings&);
    const char* error_prefix;
  };
  const Case cases[] = {
      {"null clears an optional key", R"({"ssid":null})", [](Settings& s) { s.ssid.reset(); }, nullptr},
      {"a list is replaced whole", R"({"tangUrls":["http://c"]})",
       [](Settings& s) { s.tang_urls = {"http://c"}; }, nullptr},
      {"a key write is replaced whole", R"({"authKeyWrittenTo":{"hostname":"d2","at":"t"}})",
       [](Settings& s) { s.auth_key_written_to = KeyWrite{"d2", "t"}; }, nullptr},
      {"other names have no effect", R"({"Ssid":"x","extra":[1]})", [](Settings&) {}, nullptr},
      {"empty patch", "{}", [](Settings&) {}, nullptr},
      {"null for a text", R"({"wifiPassword":null})", nullptr, "Invalid settings update: invalid type: null"},
      {"key write without at", R"({"authKeyWrittenTo":{"hostname":"h"}})", nullptr,
       "Invalid settings update: missing field `at`"},
      {"negative threshold", R"({"tangThreshold":-1})", nullptr, "Invalid settings update: invalid value"},
      {"threshold above u32", R"({"tangThreshold":4294967296})", nullptr, "Invalid settings update: invalid value"},
      {"fractional threshold", R"({"tangThreshold":2.5})", nullptr, "Invalid settings update: invalid type"},
      {"unknown ssh mode", R"({"sshMode":"root"})", nullptr, "Invalid settings update: unknown variant"},
      {"list with null", R"({"flashedHostnames":[null]})", nullptr, "Invalid settings update: invalid type"},
  };
  for (const auto& c : cases) {
    // Put back for every case, since a successful patch before it has rewritten the file.
    store_text(stored_text);
    auto result = store().update_settings(nlohmann::json::parse(c.patch));
    if (c.error_prefix) {
      ASSERT_FALSE(result) << c.name;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test
      // and the rest of the message may vary.
      EXPECT_EQ(result.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << result.error();
      EXPECT_EQ(slurp(file()), stored_text) << c.name;
      continue;
    }
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    Settings expected = stored;
    c.change(expected);
    EXPECT_EQ(*result, expected) << c.name;
    // Even the patches that change nothing turn the compact file into the pretty form, so an
    // accepted update always writes.
    EXPECT_EQ(slurp(file()), settings_to_pretty_text(expected)) << c.name;
  }
}

TEST_F(SettingsStoreTest, InstallIdExistsExactlyWhileTelemetryIsOn) {
  // A new id is random, so New can check only its shape, while Kept compares it with the text in
  // kept.
  enum class Id { None, New, Kept };
  struct Case {
    const char* name;
    const char* stored;  // nullptr: no file
    const char* patch;
    Id id;
    const char* kept;
    bool marks_sent;
  };
  // The mark goes with telemetry turning on, not with the id being made. A stored false patched to
  // true gives a new id and one mark; a stored true with id abc and an empty patch keeps abc and
  // sends none; a patch with both true and the id mine keeps mine and still sends one.
  const Case cases[] = {
      {"first consent", nullptr, R"({"telemetry":true})", Id::New, nullptr, true},
      {"consent after refusal", R"({"telemetry":false})", R"({"telemetry":true})", Id::New, nullptr, true},
      {"consent stays", R"({"telemetry":true,"installId":"abc"})", "{}", Id::Kept, "abc", false},
      {"refusal removes it", R"({"telemetry":true,"installId":"abc"})", R"({"telemetry":false})", Id::None,
       nullptr, false},
      {"unanswered removes it", R"({"telemetry":true,"installId":"abc"})", R"({"telemetry":null})", Id::None,
       nullptr, false},
      {"patched id kept while on", nullptr, R"({"telemetry":true,"installId":"mine"})", Id::Kept, "mine", true},
      {"patched id dropped while off", nullptr, R"({"installId":"mine"})", Id::None, nullptr, false},
      {"empty id is replaced", R"({"telemetry":true,"installId":""})", "{}", Id::New, nullptr, false},
      {"empty patched id is replaced", R"({"telemetry":true,"installId":"abc"})", R"({"installId":""})", Id::New,
       nullptr, false},
  };
  for (const auto& c : cases) {
    // Without this, a case that expects no file would start from the previous case's record.
    fs::remove_all(dir);
    if (c.stored) store_text(c.stored);
    marks = 0;
    auto saved = store().update_settings(nlohmann::json::parse(c.patch));
    ASSERT_TRUE(saved) << c.name << ": " << saved.error();
    auto reread = store().read_settings();
    ASSERT_TRUE(reread);
    // Read back through another store, this shows that the id in the reply is the one in the file,
    // which matters most for a random id.
    EXPECT_EQ(reread->install_id, saved->install_id) << c.name;
    switch (c.id) {
      case Id::None:
        EXPECT_FALSE(saved->install_id) << c.name;
        EXPECT_FALSE(store().read_settings_field()) << c.name;
        break;
      case Id::Kept:
        EXPECT_EQ(saved->install_id, c.kept) << c.name;
        EXPECT_EQ(store().read_settings_field(), c.kept) << c.name;
        break;
      case Id::New:
        ASSERT_TRUE(saved->install_id) << c.name;
        EXPECT_EQ(saved->install_id->size(), 16u) << c.name;
        // Together with the size check this means 16 lower-case hex digits, as no character
        // outside that set is found.
        EXPECT_EQ(saved->install_id->find_first_not_of("0123456789abcdef"), std::string::npos) << c.name;
        EXPECT_EQ(store().read_settings_field(), saved->install_id) << c.name;
        break;
    }
    EXPECT_EQ(marks.load(), c.marks_sent ? 1 : 0) << c.name;
  }
  EXPECT_NE(new_install_id(), new_install_id());
}

TEST_F(SettingsStoreTest, ReplacedFileIsPrivateAndStaleTemporaryFileGoes) {
  store_text(R"({"board":"rpi"})");
  ::chmod(file().c_str(), 0644);
  // The mode given to open counts only when it creates the file. An update that wrote into this
  // leftover would keep its 0644 and carry it over to the settings, which the 0600 check below
  // would show.
  spill(dir / "settings.json.tmp", "left over from an interrupted update");
  ::chmod((dir / "settings.json.tmp").c_str(), 0644);

  auto saved = store().update_settings(nlohmann::json::parse(R"({"devicePassword":"secret"})"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
  // The board was only in the file and not in the patch, so the update merged with the stored
  // record.
  EXPECT_EQ(saved->board, "rpi");
  EXPECT_EQ(saved->device_password, "secret");
}

TEST_F(SettingsStoreTest, FileFailuresAreReportedInStepOrderAndLeaveTheFileAsItWas) {
  const std::string stored = R"({"ssid":"home"})";
  // Each case blocks one step by putting a directory where the store wants a file. Permission bits
  // would not do, because root ignores them.
  const struct {
    const char* in_the_way;  // made a directory to make that step fail
    const char* message;
  } cases[] = {
      {"settings.json.lock", "Failed to open settings lock: Is a directory"},
      {"settings.json.tmp", "Failed to open settings for writing: File exists"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    store_text(stored);
    // The entry inside keeps the directory from being removed with rmdir or replaced by a rename,
    // so the obstacle stays for the whole update.
    fs::create_directories(dir / c.in_the_way / "occupied");
    auto result = store().update_settings(nlohmann::json::parse(R"({"board":"rpi"})"));
    ASSERT_FALSE(result) << c.in_the_way;
    EXPECT_EQ(result.error(), c.message);
    EXPECT_EQ(slurp(file()), stored) << c.in_the_way;
  }

  // A damaged file that cannot be kept aside is not replaced either.
  fs::remove_all(dir);
  store_text("{broken");
  // With this name taken by a directory that is not empty, the damaged text cannot be moved or
  // written there. The update has to stop at that point, or the only copy of the text would be
  // lost.
  fs::create_directories(dir / "settings.json.bad" / "occupied");
  auto result = store().update_settings(nlohmann::json::parse(R"({"board":"rpi"})"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().rfind("Failed to keep a copy of the unreadable settings: ", 0), 0u) << result.error();
  EXPECT_EQ(slurp(file()), "{broken");
}

TEST_F(SettingsStoreTest, BackgroundModeAndTelemetryFieldFollowTheFile) {
  // In the last case only backgroundBackups has a wrong type, yet the telemetry field has no value
  // either: one bad key makes the whole file read as defaults.
  const struct {
    const char* stored;
    bool background;
    std::optional<std::string> field;
  } cases[] = {
      {R"({"backgroundBackups":true,"telemetry":true,"installId":"0123"})", true, "0123"},
      {R"({"backgroundBackups":false,"telemetry":false,"installId":"0123"})", false, std::nullopt},
      {R"({"backgroundBackups":null,"telemetry":true,"installId":""})", false, std::nullopt},
      {R"({"backgroundBackups":"yes","telemetry":true,"installId":"0123"})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    store_text(c.stored);
    EXPECT_EQ(store().background_mode_enabled(), c.background) << c.stored;
    EXPECT_EQ(store().read_settings_field(), c.field) << c.stored;
  }
}

TEST_F(SettingsStoreTest, DamagedFilesReadAsDefaultsAndAreKeptAsideByTheNextUpdate) {
  // The pretty text is the base for two of the damaged forms: cut in half it is incomplete JSON,
  // and with a brace added it is a whole record followed by extra text.
  const std::string good = settings_to_pretty_text(with_board("rpi"));
  const std::string damaged[] = {
      good.substr(0, good.size() / 2),                        // truncated
      R"({"ssid":"a","ssid":"a"})",                           // same key twice
      R"({"noWifi":"no"})",                                    // wrong type
      good + "\n}",                                            // trailing text
      R"({"sshMode":"root"})",                                 // unknown SSH mode
      std::string("{\"ssid\":\"\xff\"}"),                      // not UTF-8
  };
  for (const auto& content : damaged) {
    // Also removes the copy kept by the previous case, so the one checked below has to come from
    // this round.
    fs::remove_all(dir);
    store_text(content);
    // Reading reports success with defaults and leaves the damaged file where it is; it is the
    // update after this that sets it aside.
    auto read = store().read_settings();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, Settings{}) << content;

    auto saved = store().update_settings(nlohmann::json::parse(R"({"hostname":"h"})"));
    ASSERT_TRUE(saved) << saved.error();
    // Defaults plus the hostname: nothing is salvaged from the damaged text, not even keys that
    // could still be read.
    Settings expected;
    expected.hostname = "h";
    EXPECT_EQ(*saved, expected);
    EXPECT_EQ(slurp(file()), settings_to_pretty_text(expected));
    EXPECT_EQ(slurp(dir / "settings.json.bad"), content);
    // The copy may hold the same passwords as the settings, so it has to be private even though
    // the planted file got its mode from the test's own write.
    EXPECT_EQ(mode_of(dir / "settings.json.bad"), 0600u);
  }
}

// Runs `body` in a child process as the unprivileged user and returns what it wrote to the pipe.
std::string run_as_nobody(const fs::path& tree, const std::function<std::string()>& body) {
  // Root passes permission checks whatever the mode is, so as root the tree is handed to the
  // unprivileged id and the child switches to it. For any other user nothing changes hands. The
  // iterator does not visit the tree's top directory, which is why it has its own call.
  if (::geteuid() == 0) {
    for (auto& entry : fs::recursive_directory_iterator(tree)) ::lchown(entry.path().c_str(), 65534, 65534);
    ::lchown(tree.c_str(), 65534, 65534);
  }
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group goes first: once the user id is given up, the process may no longer change its
    // group. Exit code 3 marks a failure here, before the body has run.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    std::string out = body();
    ssize_t ignored = ::write(fds[1], out.data(), out.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[512];
  // Reads until end of file, which comes only because the parent has closed its own write end
  // above. Draining before waitpid also keeps a child with a long text from blocking on a full
  // pipe while the parent waits for it.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return out;
}

TEST_F(SettingsStoreTest, UnreadableFileFailsTheUpdateInsteadOfBeingReplaced) {
  const std::string stored = R"({"wifiPassword":"keep me"})";
  store_text(stored);
  ::chmod(file().c_str(), 0000);
  ::chmod(root.c_str(), 0755);

  // Mode 0000 stops the file's owner too, and the top directory is opened to others so that the
  // refusal comes from the file and not from the path. The child can use this fixture because fork
  // copied it.
  std::string message = run_as_nobody(root, [this] {
    auto result = store().update_settings(nlohmann::json::parse(R"({"board":"rpi"})"));
    return result ? std::string("updated") : result.error();
  });
  EXPECT_EQ(message, "Failed to read settings: Permission denied");
  ::chmod(file().c_str(), 0600);
  // The mode was given back just before, since without it an ordinary user could not read the file
  // here.
  EXPECT_EQ(slurp(file()), stored);
}

TEST_F(SettingsStoreTest, UpdateWaitsForAnotherProcessHoldingTheLockAndMergesOnItsResult) {
  // flock creates the lock file if needed, but not the directory it is in.
  fs::create_directories(dir);
  const fs::path held = root / "held";
  // The marker is touched only after flock has the lock, so seeing it means the lock is held. The
  // settings are written 0.4 seconds later, still under the lock, which is released when the shell
  // ends.
  const std::string script = "touch '" + held.string() + "'; sleep 0.4; printf '%s' '{\"hostname\":\"theirs\"}' > '" +
                             file().string() + "'";
  pid_t pid = ::fork();
  if (pid == 0) {
    // This has to be the very file the store locks; with another name the two processes would not
    // exclude each other.
    const std::string lock = (dir / "settings.json.lock").string();
    ::execlp("flock", "flock", lock.c_str(), "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Waits at most 500 times 10 ms, about 5 seconds, for the marker. If flock cannot be started the
  // child exits with 127 and the marker does not appear.
  for (int i = 0; i < 500 && !fs::exists(held); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(held)) << "flock(1) did not take the lock";

  // Starts while the script still sleeps. An update that read the file before getting the lock
  // would find no hostname there and write a record without it.
  auto saved = store().update_settings(nlohmann::json::parse(R"({"ssid":"mine"})"));
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->hostname, "theirs") << "the update did not wait for the lock";
  EXPECT_EQ(saved->ssid, "mine");
  auto read = store().read_settings();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *saved);
}

TEST_F(SettingsStoreTest, ConcurrentProcessesLoseNoUpdate) {
  // One key for each child, so no child overwrites another's value on purpose, and a value that is
  // not the last one written means an update was lost.
  const char* keys[] = {"ssid", "hostname", "wifiPassword", "controlServer",
                        "authorizedKey", "authKey", "headscaleUser", "devicePassword"};
  // With eight children this makes 400 updates of one file.
  constexpr int rounds = 50;
  std::vector<pid_t> children;
  for (int p = 0; p < 8; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int r = 0; r < rounds; ++r) {
        // The inner braces hold a text and a value, which nlohmann::json turns into an object with
        // one key. Child 3 in round 7 sends controlServer with p3-7.
        nlohmann::json patch = {{keys[p], "p" + std::to_string(p) + "-" + std::to_string(r)}};
        // The children leave through _exit, so they do not go on to the checks below or to
        // TearDown, which would delete the tree the others still use.
        if (!store().update_settings(patch)) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto text = slurp(file());
  // Parsing throws on a torn or mixed file. Each key must then hold its child's last round, p0-49
  // for ssid up to p7-49 for devicePassword.
  auto stored = nlohmann::json::parse(text);
  for (int p = 0; p < 8; ++p)
    EXPECT_EQ(stored[keys[p]], "p" + std::to_string(p) + "-" + std::to_string(rounds - 1)) << keys[p];
}

}  // namespace
}  // namespace velmora_flasher::settings
