// Launching the helper: its command line, the files exchanged with it, the reading of its
// report, and whole runs of the built executable, directly and through a fake pkexec.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "flasher_core/provision/provision_text.hpp"
#include "flasher_ops/flash/helper_launch.hpp"
#include "platform_testing/loop_device.hpp"
#include "support/ops_testing.hpp"

namespace flasher_ops::flash {
namespace {

namespace fs = std::filesystem;
using flasher_core::velmorad::VelmoradOutcome;
using ops_testing::TempDir;
constexpr std::size_t MiB = 1 << 20;

// These tests run the built program itself, so a stale build is what gets tested.
// VELMORA_BINARY_DIR has to name the build tree at compile time.
const fs::path kHelper = fs::path(VELMORA_BINARY_DIR) / "app" / "velmora-flasher";

// The five paths go in as device, image, progress, provision, ready, and come out each behind its
// own option, with --flash-helper first. Whole vectors are compared, so a swapped pair fails too.
// The pkexec test below finds the same values one index later, behind the executable.
TEST(HelperLaunchTest, CommandLineIsTheElevenArgumentsInOrder) {
  EXPECT_EQ(helper_command_args("/dev/sdb", "/t/i.img", "/t/p.jsonl", "/tmp/v.b64", "/t/r.txt"),
            (std::vector<std::string>{"--flash-helper", "--device", "/dev/sdb", "--image", "/t/i.img",
                                      "--progress-file", "/t/p.jsonl", "--provision-file", "/tmp/v.b64",
                                      "--image-ready-file", "/t/r.txt"}));
}

TEST(HelperLaunchTest, ProvisionFileIsFreshPrivateAndExact) {
  TempDir dir("provision");
  fs::path path = dir / "velmora-provision-0123456789abcdef.b64";
  fs::path victim = dir / "victim";
  ops_testing::write_file(victim, "keep");
  fs::create_symlink(victim, path);  // a planted link is replaced, not followed
  ASSERT_TRUE(write_provision_file(path, "eyJpbml0X2Zvcm1hdCI6ImZpcnN0LXJ1biJ9").has_value());
  EXPECT_EQ(ops_testing::read_file(path), "eyJpbml0X2Zvcm1hdCI6ImZpcnN0LXJ1biJ9");
  // Writing through the link would have replaced this text, so the unchanged content shows that
  // the link itself went away.
  EXPECT_EQ(ops_testing::read_file(victim), "keep");
  struct stat st {};
  // lstat looks at the name itself; stat would follow a link left in place and report a regular
  // file all the same.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask keeps the setuid, setgid and sticky bits as well as the permissions, so none of them
  // may be set beside owner read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A parent folder that does not exist is not created: the call returns an error with the full
  // path and the system's reason.
  auto missing = write_provision_file(dir / "no-dir" / "x.b64", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), fmt::format("Failed to create {}: No such file or directory",
                                         (dir / "no-dir" / "x.b64").string()));
}

TEST(HelperLaunchTest, StaleProvisionFilesAreSweptAfterAnHour) {
  TempDir dir("sweep");
  auto now = std::chrono::system_clock::now();
  struct File {
    std::string name;
    std::chrono::minutes age;
    bool kept;
  };
  // The first two ages lie one minute either side of the limit. The ten-hour-old file stays
  // because its name lacks the velmora-provision- prefix, so age alone is not enough to remove a
  // file.
  const std::vector<File> files = {
      {"velmora-provision-aaaa.b64", std::chrono::minutes(59), true},
      {"velmora-provision-bbbb.b64", std::chrono::minutes(61), false},
      {"velmora-provision-cccc.b64", std::chrono::minutes(-30), true},  // in the future
      {"other-provision-dddd.b64", std::chrono::minutes(600), true},
  };
  for (const auto& f : files) {
    ops_testing::write_file(dir / f.name, "x");
    // File times use their own clock, so the age is taken from that clock's now. An age of -30
    // minutes is subtracted too and lands half an hour ahead.
    fs::last_write_time(dir / f.name, fs::file_time_type::clock::now() - f.age);
  }
  // `now` was read before the files were stamped, so they look slightly younger to the sweep than
  // their listed age. The one-minute margin absorbs that delay.
  remove_stale_provision_files(dir.path(), now);
  for (const auto& f : files) EXPECT_EQ(fs::exists(dir / f.name), f.kept) << f.name;
}

TEST(HelperLaunchTest, ReportTakesTheFirstUsableErrorAndOutcome) {
  struct Case {
    std::string text;
    std::optional<std::string> error;
    std::optional<VelmoradOutcome> velmorad;
  };
  // A line counts only if its value has a usable form: the number 5 is passed over for the later
  // "text", and the unknown word "later" for the added v0.5.0. Once a value is found, later ones
  // do not replace it. Carriage returns, surrounding blanks, lines that are not JSON objects and a
  // last line without a feed do not stop the reading, and an empty report leaves both fields
  // unset.
  const std::vector<Case> cases = {
      {"{\"stage\":\"device\",\"done\":0,\"total\":0}\n{\"error\":\"one\"}\n{\"error\":\"two\"}\n", "one", {}},
      {"{\"error\":5}\n{\"error\":\"text\"}\n", "text", {}},
      {"{\"velmorad\":\"later\"}\n{\"velmorad\":{\"added\":\"v0.5.0\"}}\n{\"velmorad\":\"builtIn\"}\n", {},
       VelmoradOutcome::added("v0.5.0")},
      {"{\"error\":\"e\"}\r\n  {\"velmorad\":{\"skipped\":\"no room\"}}  \n{\"stage\":\"done\"}", "e",
       VelmoradOutcome::skipped("no room")},
      {"not json\n[\"error\"]\n{\"error\":\"last line, no feed\"}", "last line, no feed", {}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto report = read_helper_report(c.text);
    EXPECT_EQ(report.error, c.error);
    EXPECT_EQ(report.velmorad, c.velmorad);
  }
}

// A whole run of the built helper on a loop-device card.
class ElevatedRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kHelper)) << kHelper << " must be built before this test runs";
    fs::create_directories(dir_ / "bin");
    // The exchange files go here, apart from the image, card and logs, so that listing the folder
    // shows just what a run left behind.
    fs::create_directories(dir_ / "private");
    // Each test puts this folder first on PATH, so a lookup by name finds these scripts, which do
    // nothing and succeed, before the system's tools.
    for (const char* tool : {"umount", "partprobe", "eject"}) ops_testing::write_script(dir_ / "bin" / tool, "exit 0");
    image_ = dir_ / "image.img";
    ops_testing::write_file(image_, ops_testing::image_bytes(3 * MiB, MiB, 9));
    // The partition starts at sector 2048, which is 1 MiB, and is 4096 sectors or 2 MiB long, so
    // it ends exactly at the image's 3 MiB.
    ops_testing::tool({"sfdisk", "-q", image_.string()}, "label: dos\n2048,4096,c\n");
    // The offset counts 512-byte sectors but the final size counts 1 KiB blocks: 2048 blocks are
    // the partition's 2 MiB.
    ops_testing::tool({"mkfs.fat", "-F", "12", "--offset", "2048", image_.string(), "2048"});
    card_ = dir_ / "card.bin";
    // The card is larger than the image and filled with a byte that is not zero, so tests can tell
    // untouched space from space that was cleared.
    ops_testing::write_file(card_, std::string(8 * MiB, '\x5A'));
    // Where no loop device can be attached the test is skipped with the reason, not failed.
    loop_ = platform::testing::attach_removable_loop_device(card_, &why_);
    if (!loop_) GTEST_SKIP() << why_;
    ready_ = dir_ / "private" / "ready.txt";
    // The go-ahead is in place before the helper starts, so it need not wait for it. The abort
    // test overwrites this file.
    ops_testing::write_file(ready_, "ok");
    flasher_core::provision::ProvisionConfig config;
    config.hostname = "drone-3";
    provision_ = flasher_core::provision::encode_provision_base64(
        flasher_core::provision::serialize_provision_config(config));
  }

  // Fixes the three things a launch would otherwise look up: the executable, whether it runs as
  // root, and the exchange folder. The lambdas hold `this`, so the options must not outlive the
  // fixture.
  HelperLaunchOptions options(bool root) {
    HelperLaunchOptions o;
    o.current_exe = [] { return platform::Result<fs::path>(kHelper); };
    o.is_root = [root] { return root; };
    o.exchange_dir = [this] { return platform::Result<fs::path>(dir_ / "private"); };
    return o;
  }

  struct Run {
    platform::Result<std::optional<VelmoradOutcome>> result;
    std::vector<std::string> phases;  // progress phases in order, repeats collapsed
    bool cancelled;
  };
  Run run(bool root) {
    auto phases = std::make_shared<std::vector<std::string>>();
    auto sink = std::make_shared<ProgressSink>(
        [phases](std::string_view, const nlohmann::ordered_json& p) {
          std::string phase = p["phase"];
          // Only neighbouring repeats are dropped. A phase that came back after another one would
          // be listed twice and fail the comparison.
          if (phases->empty() || phases->back() != phase) phases->push_back(phase);
        },
        std::make_shared<PhaseLog>());
    // Starts false and is read again once the run has ended, so a true value in Run was set during
    // the flash.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto result = ops_testing::run_await(
        flash_elevated(loop_->path(), image_.string(), ready_.string(), provision_, sink, cancel, options(root)));
    return Run{std::move(result), *phases, cancel->load()};
  }

  // What is left in the folder of the files exchanged with the helper.
  std::vector<std::string> exchanged_files() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "private")) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must stay above dir_, which is initialised from it. Members are destroyed in reverse, so loop_
  // goes before the folder that holds its card file.
  TempDir tmp_{"elevated"};
  fs::path dir_ = tmp_.path();
  fs::path image_, card_, ready_;
  std::string provision_;
  std::optional<platform::testing::LoopDevice> loop_;
  std::string why_;
};

TEST_F(ElevatedRunTest, AsRootTheHelperRunsDirectlyAndWritesTheCard) {
  ops_testing::ScopedEnv path("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH"));
  // This pkexec leaves a marker file and fails, so a launch through it would show up both in the
  // result and on disk.
  ops_testing::write_script(dir_ / "bin" / "pkexec", "echo called > '" + (dir_ / "pkexec-called").string() + "'\nexit 1");
  Run r = run(true);
  ASSERT_TRUE(r.result.has_value()) << r.result.error();
  EXPECT_FALSE(r.result->has_value()) << "no daemon package in the record";
  EXPECT_EQ(r.phases, (std::vector<std::string>{"writing", "verifying", "customizing"}));
  EXPECT_FALSE(fs::exists(dir_ / "pkexec-called"));
  EXPECT_FALSE(r.cancelled);
  // The image ends at 3 MiB, so the MiB after it does not come from the image. It held 0x5A before
  // the run and must be zero now, which means that the helper clears space beyond the image.
  EXPECT_EQ(ops_testing::read_file(card_).substr(3 * MiB, MiB), std::string(MiB, '\0'));
  // Sector 0 holds the partition table and lies ahead of the boot partition at sector 2048, so it
  // must match the image byte for byte.
  EXPECT_EQ(ops_testing::read_file(card_).substr(0, 512), ops_testing::read_file(image_).substr(0, 512));
  EXPECT_EQ(exchanged_files(), std::vector<std::string>{"ready.txt"}) << "provision and progress files are gone";
}

TEST_F(ElevatedRunTest, WithoutRootPkexecGetsTheExecutableAndTheArguments) {
  ops_testing::ScopedEnv path("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH"));
  const fs::path args_log = dir_ / "pkexec-args";
  // The mode has to be recorded while pkexec runs, because the provision file is gone once the run
  // is over. Counting the executable as $1, its path is ${10}, which is args[9] below.
  const fs::path mode_log = dir_ / "provision-mode";
  // Records its arguments and the provision file's mode, then runs what it was given.
  ops_testing::write_script(dir_ / "bin" / "pkexec",
                            "printf '%s\\n' \"$@\" > '" + args_log.string() + "'\n"
                            "stat -c %a \"${10}\" > '" + mode_log.string() + "'\n"
                            "exec \"$@\"");
  Run r = run(false);
  ASSERT_TRUE(r.result.has_value()) << r.result.error();
  std::vector<std::string> args;
  std::istringstream in(ops_testing::read_file(args_log));
  for (std::string l; std::getline(in, l);) args.push_back(l);
  // The executable plus the eleven arguments. This is an ASSERT because the checks below index up
  // to args[10].
  ASSERT_EQ(args.size(), 12u);
  EXPECT_EQ(args[0], kHelper.string());
  EXPECT_EQ(args[1], "--flash-helper");
  EXPECT_EQ(args[3], loop_->path());
  EXPECT_TRUE(std::regex_match(args[7], std::regex((dir_ / "private").string() + "/velmora-flash-progress-" +
                                                   std::to_string(::getpid()) + "-[0-9a-f]{16}\\.jsonl")))
      << args[7];
  EXPECT_EQ(fs::path(args[9]).parent_path(), dir_ / "private");
  // Checks the length alone: 22 fixed characters and 16 more make 38.
  EXPECT_EQ(fs::path(args[9]).filename().string().size(), std::string("velmora-provision-.b64").size() + 16);
  EXPECT_EQ(args[10], "--image-ready-file");
  EXPECT_EQ(std::count(args.begin(), args.end(), "--no-verify"), 0);
  EXPECT_EQ(ops_testing::read_file(mode_log), "600\n");
}

TEST_F(ElevatedRunTest, ARefusedAuthorizationWritesNothingAndCancelsTheWorker) {
  ops_testing::ScopedEnv path("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH"));
  // pkexec exits with 126 when the authorization is dismissed. The helper never starts here, so
  // there is no error line to pass on and the general message is used.
  ops_testing::write_script(dir_ / "bin" / "pkexec", "exit 126");
  Run r = run(false);
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error(), "Elevated flash failed (authorization declined or write error)");
  EXPECT_TRUE(r.cancelled);
  // The whole card is compared, so even one changed byte would fail.
  EXPECT_EQ(ops_testing::read_file(card_), std::string(8 * MiB, '\x5A'));
  EXPECT_EQ(exchanged_files(), std::vector<std::string>{"ready.txt"});
}

// This process's standard output and error sent into files while it lives.
class RedirectedStdio {
 public:
  explicit RedirectedStdio(const fs::path& dir) : out_(dir / "stdout.txt"), err_(dir / "stderr.txt") {
    // Text still buffered belongs to the old output and would land in the file if it were flushed
    // after the switch.
    std::fflush(nullptr);
    saved_out_ = ::dup(STDOUT_FILENO);
    saved_err_ = ::dup(STDERR_FILENO);
    redirect(out_, STDOUT_FILENO);
    redirect(err_, STDERR_FILENO);
  }
  // Covers a test that leaves early, before it calls restore() itself.
  ~RedirectedStdio() { restore(); }
  void restore() {
    // A negative descriptor means the streams are already back, so the explicit call and the
    // destructor can both run without closing anything twice.
    if (saved_out_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_out_, STDOUT_FILENO);
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }
  std::string out() const { return ops_testing::read_file(out_); }
  std::string err() const { return ops_testing::read_file(err_); }

 private:
  static void redirect(const fs::path& file, int target) {
    // The close-on-exec flag is not carried over by dup2, so children inherit the target
    // descriptor while this extra one stays private.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, target);
    ::close(fd);
  }
  fs::path out_, err_;
  int saved_out_ = -1, saved_err_ = -1;
};

TEST_F(ElevatedRunTest, PkexecAndTheHelperWriteToThisProcesssTerminal) {
  ops_testing::ScopedEnv path("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH"));
  ops_testing::write_script(dir_ / "bin" / "pkexec", "echo 'pkexec: request dismissed'\necho 'usage: helper' >&2\nexit 126");
  RedirectedStdio stdio(dir_);
  Run r = run(false);
  // The streams go back before the checks, so that failure messages reach the real terminal and do
  // not end up in the captured files.
  stdio.restore();
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error(), "Elevated flash failed (authorization declined or write error)");
  EXPECT_EQ(stdio.out(), "pkexec: request dismissed\n");
  EXPECT_EQ(stdio.err(), "usage: helper\n");
}

TEST_F(ElevatedRunTest, TheHelpersErrorLineIsTheAnswer) {
  ops_testing::ScopedEnv path("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH"));
  // Replaces the "ok" from SetUp, so the helper finds a refusal and stops before the first write.
  ops_testing::write_file(ready_, "abort");
  Run r = run(true);
  ASSERT_FALSE(r.result.has_value());
  // The text comes from the helper's own report and takes precedence over the general "Elevated
  // flash failed" message.
  EXPECT_EQ(r.result.error(), "Cancelled before writing (image preparation aborted)");
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(ops_testing::read_file(card_), std::string(8 * MiB, '\x5A'));
}

}  // namespace
}  // namespace flasher_ops::flash
