// The flash job end to end. Card writes run in a child process with a private mount namespace
// whose own /dev holds an "sdz" node for a loop device the test made (shown to the helper as
// removable), and a fake lsblk that lists it as a removable disk; the real helper executable
// writes it.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "flasher_ops/flash/flash_job.hpp"
#include "platform_testing/loop_device.hpp"
#include "support/ops_testing.hpp"

namespace flasher_ops::flash {
namespace {

namespace fs = std::filesystem;
using flasher_core::velmorad::VelmoradOutcome;
using ops_testing::TempDir;
constexpr std::size_t MiB = 1 << 20;
constexpr std::uint64_t kBootStart = 1 * MiB, kBootEnd = 3 * MiB;

const fs::path kHelper = fs::path(VELMORA_BINARY_DIR) / "app" / "velmora-flasher";

std::string lsblk_json(std::uint64_t size, bool system_disk) {
  nlohmann::json disk = {{"name", "sdz"}, {"size", size}, {"rm", true}, {"type", "disk"},
                         {"mountpoint", nullptr}, {"model", "Test Card"}};
  if (system_disk) {
    disk["children"] = nlohmann::json::array({{{"name", "sdz1"}, {"size", size / 2}, {"rm", true},
                                               {"type", "part"}, {"mountpoint", "/"}, {"model", nullptr}}});
  }
  return nlohmann::json{{"blockdevices", nlohmann::json::array({disk})}}.dump();
}

FlashRequest request_for(const fs::path& image) {
  FlashRequest r;
  r.job_id = "job-1";
  r.image_path = image.string();
  r.target_disk = "/dev/sdz";
  r.hostname = "drone-9";
  r.init_format = flasher_core::provision::InitFormat::FirstRun;
  return r;
}

// What one job did, as the parent process sees it.
struct JobRun {
  nlohmann::json answer;                 // the outcome's JSON, or {"error": message}
  std::vector<std::string> phases;      // progress phases in order, repeats collapsed
  nlohmann::json record;                 // the parts of the telemetry record the tests check
  int records = 0;                       // how many times the job recorded its event
};

class FlashJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "tmp");
    for (const char* tool : {"umount", "partprobe", "eject"}) ops_testing::write_script(dir_ / "bin" / tool, "exit 0");
    set_lsblk(64 * MiB, false);
  }
  void TearDown() override { card_.reset(); }

  void set_lsblk(std::uint64_t size, bool system_disk) {
    ops_testing::write_file(dir_ / "lsblk.json", lsblk_json(size, system_disk));
    ops_testing::write_script(dir_ / "bin" / "lsblk", "cat '" + (dir_ / "lsblk.json").string() + "'");
  }

  // An image of random bytes with one FAT12 boot partition at [1 MiB, 3 MiB).
  fs::path make_image(std::size_t size) {
    fs::path image = dir_ / "drone.img";
    ops_testing::write_file(image, ops_testing::image_bytes(size, 0, 11));
    ops_testing::tool({"sfdisk", "-q", image.string()}, "label: dos\n2048,4096,c\n");
    ops_testing::tool({"mkfs.fat", "-F", "12", "--offset", "2048", image.string(), "2048"});
    return image;
  }

  // A loop device of `size` bytes filled with 0x6B; false (the test skips) when none.
  bool make_card(std::size_t size) {
    fs::path backing = dir_ / "card.img";
    ops_testing::write_file(backing, std::string(size, '\x6B'));
    std::string why;
    card_ = platform::testing::attach_removable_loop_device(backing, &why);
    if (card_) loop_ = card_->path();
    return card_.has_value();
  }

  FlashJobServices services(FlasherState state, JobRun* run, bool cancel_on_decompress) {
    FlashJobServices s = default_flash_job_services();
    s.launch.current_exe = [] { return platform::Result<fs::path>(kHelper); };
    s.record = [run](const FlashJobRecord& r) {
      ++run->records;
      nlohmann::json marks = nlohmann::json::array();
      for (const auto& m : r.log.marks) marks.push_back(m.name);
      run->record = {{"cancelled", r.cancelled}, {"marks", marks}, {"image_bytes", r.timing.image_bytes},
                     {"compressed", r.timing.compressed}, {"decompressed", r.timing.decompress_ms.has_value()},
                     {"hostname", r.summary.hostname}};
    };
    if (cancel_on_decompress) {
      // The operator cancels once the checks have passed: the decompression that follows
      // sees the flag before its first chunk (small images report no progress before the end).
      s.list_disks = [state]() -> asio::awaitable<platform::Result<std::vector<devices::BlockDevice>>> {
        auto disks = co_await devices::list_removable_disks();
        cancel_flash(state);
        co_return disks;
      };
    }
    return s;
  }

  // Runs one job on an io_context; `on_event` sees every progress payload. With cancel_after_
  // set, the operator presses Cancel that long after the job began.
  JobRun run_job(const FlashRequest& request, bool cancel_on_decompress = false) {
    JobRun run;
    FlasherState state = new_flasher_state();
    EventEmitter emit = [&run](std::string_view, const nlohmann::ordered_json& p) {
      std::string phase = p["phase"];
      if (run.phases.empty() || run.phases.back() != phase) run.phases.push_back(phase);
    };
    FlashJobServices s = services(state, &run, cancel_on_decompress);
    if (through_pkexec_) s.launch.is_root = [] { return false; };
    auto job = [&, s]() -> asio::awaitable<platform::Result<VelmoradOutcome>> {
      auto executor = co_await asio::this_coro::executor;
      if (cancel_after_) {
        auto press = [state, delay = *cancel_after_]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, delay);
          co_await timer.async_wait(asio::use_awaitable);
          cancel_flash(state);
        };
        auto pressing = press();
        asio::co_spawn(executor, std::move(pressing), asio::detached);
      }
      auto flashing = run_flash_job(state, request, emit, s);
      co_return co_await std::move(flashing);
    };
    auto result = ops_testing::run_await(job());
    run.answer = result ? nlohmann::json(flasher_core::velmorad::velmorad_outcome_to_json(*result))
                        : nlohmann::json{{"error", result.error()}};
    return run;
  }

  // The same in a child with a private /dev in which /dev/sdz is the loop device.
  JobRun run_job_on_card(const FlashRequest& request, bool cancel_on_decompress = false) {
    const fs::path out = dir_ / "child-run.json";
    struct stat st {};
    EXPECT_EQ(::stat(loop_.c_str(), &st), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      int code = 0;
      try {
        if (::unshare(CLONE_NEWNS) != 0) throw std::runtime_error("unshare");
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) throw std::runtime_error("private /");
        if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) throw std::runtime_error("tmpfs /dev");
        struct Node { const char* name; mode_t type; dev_t dev; };
        for (Node n : {Node{"/dev/null", S_IFCHR, makedev(1, 3)}, Node{"/dev/zero", S_IFCHR, makedev(1, 5)},
                       Node{"/dev/random", S_IFCHR, makedev(1, 8)}, Node{"/dev/urandom", S_IFCHR, makedev(1, 9)},
                       Node{"/dev/sdz", S_IFBLK, st.st_rdev}}) {
          if (::mknod(n.name, n.type | 0666, n.dev) != 0) throw std::runtime_error(n.name);
        }
        JobRun run = run_job(request, cancel_on_decompress);
        ops_testing::write_file(out, nlohmann::json{{"answer", run.answer}, {"phases", run.phases},
                                                    {"record", run.record}, {"records", run.records}}.dump());
      } catch (const std::exception& e) {
        ops_testing::write_file(out, nlohmann::json{{"child_failed", e.what()}}.dump());
        code = 1;
      }
      ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto parsed = nlohmann::json::parse(ops_testing::read_file(out));
    EXPECT_FALSE(parsed.contains("child_failed")) << parsed.dump();
    JobRun run;
    run.answer = parsed.value("answer", nlohmann::json());
    run.phases = parsed.value("phases", std::vector<std::string>{});
    run.record = parsed.value("record", nlohmann::json());
    run.records = parsed.value("records", 0);
    return run;
  }

  std::string card_range(std::uint64_t from, std::size_t n) {
    return ops_testing::read_file(dir_ / "card.img").substr(from, n);
  }

  void expect_card_holds(const fs::path& raw_image) {
    std::string card = ops_testing::read_file(dir_ / "card.img");
    std::string image = ops_testing::read_file(raw_image);
    ASSERT_GE(card.size(), image.size());
    EXPECT_TRUE(card.compare(0, kBootStart, image, 0, kBootStart) == 0) << "first megabyte";
    EXPECT_TRUE(card.compare(kBootEnd, image.size() - kBootEnd, image, kBootEnd, image.size() - kBootEnd) == 0)
        << "behind the boot partition";
    fs::path part = dir_ / "boot.img";
    ops_testing::write_file(part, card.substr(kBootStart, kBootEnd - kBootStart));
    EXPECT_NO_THROW(ops_testing::tool({"fsck.fat", "-n", part.string()}));
    ops_testing::ScopedEnv skip("MTOOLS_SKIP_CHECK", "1");
    EXPECT_NE(ops_testing::tool({"mdir", "-b", "-i", part.string(), "::"}).find("firstrun.sh"), std::string::npos);
    EXPECT_TRUE(card.substr(card.size() - MiB) == std::string(MiB, '\0')) << "last megabyte not wiped";
  }

  fs::path private_dir() const { return dir_ / "cache" / "one.velmora.flasher" / "tmp"; }

  void expect_private_dir_clean() {
    fs::path priv = private_dir();
    if (!fs::exists(priv)) return;
    for (const auto& e : fs::directory_iterator(priv)) ADD_FAILURE() << "left behind: " << e.path();
  }

  TempDir tmp_{"flash-job"};
  fs::path dir_ = tmp_.path();
  std::string loop_;
  std::optional<platform::testing::LoopDevice> card_;
  bool through_pkexec_ = false;
  std::optional<std::chrono::milliseconds> cancel_after_;
  ops_testing::ScopedEnv tmpdir_{"TMPDIR", (tmp_.path() / "tmp").string()};
  ops_testing::ScopedEnv cache_{"XDG_CACHE_HOME", (tmp_.path() / "cache").string()};
  ops_testing::ScopedEnv path_{"PATH", (tmp_.path() / "bin").string() + ":" + std::getenv("PATH")};
};

TEST_F(FlashJobTest, WritesACardFromRawXzAndGzipImages) {
  if (!fs::exists(kHelper)) FAIL() << kHelper << " must be built before this test runs";
  if (!make_card(16 * MiB)) GTEST_SKIP() << "needs root and a free loop device";
  fs::path raw = make_image(6 * MiB + 4096);
  ops_testing::tool({"xz", "-k", "-0", "-T1", raw.string()});
  ops_testing::tool({"cp", raw.string(), (dir_ / "copy.img").string()});
  ops_testing::tool({"gzip", "-1", (dir_ / "copy.img").string()});
  fs::rename(dir_ / "copy.img.gz", dir_ / "DRONE.IMG.GZ");  // the extension test ignores case
  // Folders another user made first in the system temporary directory, under the names a
  // private directory there would have: they do not stop the write.
  for (const std::string& name : {std::string("velmora-flasher"), "velmora-flasher-" + std::to_string(::geteuid())}) {
    fs::create_directories(dir_ / "tmp" / name);
    ASSERT_EQ(::chown((dir_ / "tmp" / name).c_str(), 65534, 65534), 0);
  }

  struct Case {
    fs::path image;
    std::vector<std::string> phases;
  };
  const std::vector<Case> cases = {
      {raw, {"writing", "verifying", "customizing"}},
      {dir_ / "drone.img.xz", {"decompressing", "writing", "verifying", "customizing"}},
      {dir_ / "DRONE.IMG.GZ", {"decompressing", "writing", "verifying", "customizing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image.filename().string());
    ops_testing::write_file(dir_ / "card.img", std::string(16 * MiB, '\x6B'));
    JobRun run = run_job_on_card(request_for(c.image));
    EXPECT_EQ(run.answer, "builtIn");
    EXPECT_EQ(run.phases, c.phases);
    EXPECT_EQ(run.record["marks"], nlohmann::json({"device", "write", "verify", "customize"}));
    EXPECT_EQ(run.record["image_bytes"], 6 * MiB + 4096);
    EXPECT_EQ(run.record["compressed"], c.image != raw);
    EXPECT_EQ(run.record["decompressed"], c.image != raw);
    EXPECT_EQ(run.record["cancelled"], false);
    EXPECT_EQ(run.records, 1) << "one flash event per job";
    expect_card_holds(raw);
    expect_private_dir_clean();
  }
}

TEST_F(FlashJobTest, CancelWhileDecompressingLeavesTheCardAlone) {
  if (!fs::exists(kHelper)) FAIL() << kHelper << " must be built before this test runs";
  if (!make_card(16 * MiB)) GTEST_SKIP() << "needs root and a free loop device";
  fs::path raw = make_image(8 * MiB);
  ops_testing::tool({"xz", "-k", "-0", "-T1", raw.string()});
  JobRun run = run_job_on_card(request_for(dir_ / "drone.img.xz"), /*cancel_on_decompress=*/true);
  EXPECT_EQ(run.answer, nlohmann::json({{"error", "Flash cancelled"}}));
  EXPECT_EQ(run.record["cancelled"], true);
  EXPECT_TRUE(card_range(0, 16 * MiB) == std::string(16 * MiB, '\x6B')) << "nothing written";
  expect_private_dir_clean();
}

TEST_F(FlashJobTest, ACardReallySmallerThanTheImageFailsAndKeepsItsFirstMegabyte) {
  if (!fs::exists(kHelper)) FAIL() << kHelper << " must be built before this test runs";
  if (!make_card(4 * MiB)) GTEST_SKIP() << "needs root and a free loop device";
  fs::path raw = make_image(6 * MiB);
  set_lsblk(64 * MiB, false);  // the listing claims more than the card holds
  JobRun run = run_job_on_card(request_for(raw));
  EXPECT_EQ(run.answer, nlohmann::json({{"error", "write to device: No space left on device"}}));
  EXPECT_TRUE(card_range(0, MiB) == std::string(MiB, '\x6B')) << "first megabyte changed";
}

struct RefusalCase {
  std::string name;
  std::string target;
  bool system_disk;
  std::uint64_t listed_size;
  std::string error;
};

TEST_F(FlashJobTest, TargetsThatMustNotBeWrittenAreRefusedBeforeTheHelper) {
  fs::path raw = make_image(4 * MiB);
  ops_testing::write_script(dir_ / "bin" / "pkexec", "echo started >> '" + (dir_ / "pkexec.log").string() + "'");
  const std::vector<RefusalCase> cases = {
      {"system disk", "/dev/sdz", true, 64 * MiB, "Target disk /dev/sdz is not a valid removable device"},
      {"not a whole sd disk", "/dev/sdz1", false, 64 * MiB, "Invalid disk path: /dev/sdz1"},
      {"image larger than the listed card", "/dev/sdz", false, 2 * MiB,
       "Card too small: the image needs 4.2 MB but Test Card (/dev/sdz) holds 2.1 MB — use a larger card."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_lsblk(c.listed_size, c.system_disk);
    FlashRequest request = request_for(raw);
    request.target_disk = c.target;
    JobRun run = run_job(request);
    ASSERT_TRUE(run.answer.contains("error")) << run.answer.dump();
    EXPECT_EQ(run.answer["error"], c.error);
    EXPECT_FALSE(fs::exists(dir_ / "pkexec.log")) << "no helper may start";
  }
}

TEST_F(FlashJobTest, ASecondJobWhileOneRunsIsRefusedAtOnce) {
  using namespace asio::experimental::awaitable_operators;
  fs::path raw = make_image(4 * MiB);
  FlasherState state = new_flasher_state();
  auto slow = default_flash_job_services();
  slow.list_disks = []() -> asio::awaitable<platform::Result<std::vector<devices::BlockDevice>>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await timer.async_wait(asio::use_awaitable);
    co_return std::vector<devices::BlockDevice>{};
  };
  auto both = [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    // Named locals: g++ 12 destroys some temporaries built inside a co_await twice.
    auto first_job = run_flash_job(state, request_for(raw), {}, slow);
    auto second_job = run_flash_job(state, request_for(raw), {}, slow);
    auto [first, second] = co_await (std::move(first_job) && std::move(second_job));
    co_return std::pair{first ? std::string("ok") : first.error(), second ? std::string("ok") : second.error()};
  };
  auto [first, second] = ops_testing::run_await(both());
  EXPECT_EQ(first, "Target disk /dev/sdz is not a valid removable device");
  EXPECT_EQ(second, "A write is already running — wait for it to finish or cancel it.");
  // Once the first has ended, a new job may run.
  auto third = ops_testing::run_await(run_flash_job(state, request_for(raw), {}, slow));
  EXPECT_EQ(third.error(), "Target disk /dev/sdz is not a valid removable device");
}

TEST_F(FlashJobTest, AsAnUnprivilegedUserTheJobAsksPkexecAndARefusalWritesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  fs::path raw = make_image(4 * MiB);
  // Everything the job touches must be reachable by nobody.
  fs::path open_tmp = dir_ / "open-tmp";
  fs::create_directories(open_tmp);
  fs::permissions(dir_, fs::perms::all);
  fs::permissions(open_tmp, fs::perms::all);
  fs::permissions(raw, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const fs::path log = dir_ / "pkexec.log";
  ops_testing::write_script(dir_ / "bin" / "pkexec", "printf '%s\\n' \"$@\" > '" + log.string() + "'\nexit 126");
  const fs::path out = dir_ / "child-run.json";
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 1;
    if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
      ::setenv("TMPDIR", open_tmp.c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (open_tmp / "cache").c_str(), 1);
      JobRun run = run_job(request_for(raw));
      ops_testing::write_file(out, nlohmann::json{{"answer", run.answer}, {"record", run.record}}.dump());
      code = 0;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not become nobody";
  auto parsed = nlohmann::json::parse(ops_testing::read_file(out));
  EXPECT_EQ(parsed["answer"], nlohmann::json({{"error", "Elevated flash failed (authorization declined or write error)"}}));
  EXPECT_EQ(parsed["record"]["cancelled"], false);
  std::string args = ops_testing::read_file(log);
  EXPECT_EQ(args.rfind(kHelper.string() + "\n--flash-helper\n--device\n/dev/sdz\n--image\n" + raw.string() + "\n", 0), 0u)
      << args;
  EXPECT_EQ(args.find("--no-verify"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(open_tmp / "cache" / "one.velmora.flasher" / "tmp")) << "ready and progress files are gone";
}

TEST_F(FlashJobTest, AHelperThatOutlivesTheAbortWaitKeepsReadingAbort) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the direct helper launch";
  fs::path raw = make_image(4 * MiB);
  ops_testing::tool({"xz", "-k", "-0", "-T1", raw.string()});
  FlasherState state = new_flasher_state();
  JobRun run;
  FlashJobServices s = services(state, &run, /*cancel_on_decompress=*/true);
  s.abort_wait = std::chrono::milliseconds(200);
  // A helper still waiting for the operator's authorization when the job gives up on it.
  const fs::path slow = dir_ / "slow-helper";
  ops_testing::write_script(slow, "sleep 2\nexit 1");
  s.launch.current_exe = [slow] { return platform::Result<fs::path>(slow); };
  auto result = ops_testing::run_await(run_flash_job(state, request_for(dir_ / "drone.img.xz"), {}, s));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Flash cancelled");
  std::vector<std::string> ready;
  for (const auto& e : fs::directory_iterator(private_dir())) {
    if (e.path().filename().string().rfind("velmora-image-ready-", 0) == 0) ready.push_back(ops_testing::read_file(e.path()));
  }
  EXPECT_EQ(ready, std::vector<std::string>{"abort"});
}

TEST_F(FlashJobTest, CancelWhileTheAuthorizationDialogIsOpenWritesNothing) {
  if (!fs::exists(kHelper)) FAIL() << kHelper << " must be built before this test runs";
  if (!make_card(16 * MiB)) GTEST_SKIP() << "needs root and a free loop device";
  fs::path raw = make_image(4 * MiB);
  // pkexec showing its dialog for a long while, then starting the helper as it was told.
  const fs::path log = dir_ / "pkexec.log";
  ops_testing::write_script(dir_ / "bin" / "pkexec",
                            "trap 'kill $p 2>/dev/null; echo ended >> \"" + log.string() + "\"; exit 126' TERM\n"
                            "echo asked >> '" + log.string() + "'\n"
                            "sleep 20 & p=$!\nwait $p\nexec \"$@\"");
  through_pkexec_ = true;
  cancel_after_ = std::chrono::milliseconds(700);
  const auto began = std::chrono::steady_clock::now();
  JobRun run = run_job_on_card(request_for(raw));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << "the dialog was not ended";
  EXPECT_EQ(run.answer, nlohmann::json({{"error", "Flash cancelled"}}));
  EXPECT_EQ(run.record["cancelled"], true);
  EXPECT_EQ(ops_testing::read_file(log), "asked\nended\n");
  EXPECT_TRUE(card_range(0, 16 * MiB) == std::string(16 * MiB, '\x6B')) << "the card was written";
  expect_private_dir_clean();
}

TEST_F(FlashJobTest, TwoJobsNeverShareFilesAndNoJobRunsBesideALateHelper) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the direct helper launch";
  fs::path raw = make_image(4 * MiB);
  ops_testing::tool({"xz", "-k", "-0", "-T1", raw.string()});
  FlasherState state = new_flasher_state();
  JobRun unused;
  // Helpers that record what they were handed; the first one outlives its job's abort wait.
  auto recording = [&](const std::string& name, const std::string& then) {
    const fs::path script = dir_ / name;
    ops_testing::write_script(script, "printf '%s\\n' \"$@\" > '" + (dir_ / (name + ".args")).string() + "'\n" + then);
    return script;
  };
  FlashJobServices late = services(state, &unused, /*cancel_on_decompress=*/true);
  late.abort_wait = std::chrono::milliseconds(200);
  const fs::path slow = recording("slow-helper", "sleep 2\nexit 1");
  late.launch.current_exe = [slow] { return platform::Result<fs::path>(slow); };
  FlashJobServices next = services(state, &unused, false);
  const fs::path quick = recording("quick-helper", "exit 1");
  next.launch.current_exe = [quick] { return platform::Result<fs::path>(quick); };

  auto both = [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto first_job = run_flash_job(state, request_for(dir_ / "drone.img.xz"), {}, late);
    auto first = co_await std::move(first_job);
    // The first job has answered; its helper still runs.
    auto second_job = run_flash_job(state, request_for(dir_ / "drone.img.xz"), {}, next);
    auto second = co_await std::move(second_job);
    co_return std::pair{first ? std::string("ok") : first.error(), second ? std::string("ok") : second.error()};
  };
  auto [first, second] = ops_testing::run_await(both());
  EXPECT_EQ(first, "Flash cancelled");
  EXPECT_EQ(second, "A write is already running — wait for it to finish or cancel it.");
  EXPECT_FALSE(fs::exists(dir_ / "quick-helper.args"));

  auto third = ops_testing::run_await(run_flash_job(state, request_for(dir_ / "drone.img.xz"), {}, next));
  ASSERT_FALSE(third.has_value());
  auto args_of = [&](const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream in(ops_testing::read_file(dir_ / (name + ".args")));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  };
  const auto a = args_of("slow-helper"), b = args_of("quick-helper");
  ASSERT_EQ(a.size(), 11u);
  ASSERT_EQ(b.size(), 11u);
  for (std::size_t i : {4u, 6u, 8u, 10u}) {  // image, progress, provision and ready file
    SCOPED_TRACE(a[i - 1]);
    EXPECT_NE(a[i], b[i]);
    EXPECT_EQ(fs::path(a[i]).parent_path(), private_dir());
  }
  EXPECT_NE(fs::path(a[4]).filename(), "velmora-image.img");
}

}  // namespace
}  // namespace flasher_ops::flash
