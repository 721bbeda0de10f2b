// The event log on real files: rotation at the size limit, concurrent appenders, the sent
// count, free-form events, reveal_event_log and the crash hook (death tests).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/crash_hook.hpp"
#include "telemetry/event_log.hpp"
#include "telemetry/track.hpp"
#include "support/text_files.hpp"

namespace velmora_flasher::telemetry {
namespace {
namespace fs = std::filesystem;
using app_testing::slurp;
using app_testing::spill;

// Real files in a fresh temporary directory show what the event log functions write, rotate, count
// and reveal. The fixture supplies a TelemetryContext whose data directory lies in that folder and
// whose sender callback only counts, so no network is involved. Tests call the log functions
// through it and read the files back, splitting them into lines here; a final newline adds no
// empty line. The crash tests install the hook in a forked child and let the parent read what the
// child logged.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The data directory is only named, not made, in SetUp, so the code under test has to create it.
// Tests swap data_dir for a failing callback to reach the error paths.
class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique suffix into its argument, so it needs a string of its own that can
    // be changed.
    std::string pattern = (fs::temp_directory_path() / "velmora-events-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    context_.data_dir = [dir = root_ / "data"]() -> platform::Result<fs::path> { return dir; };
    context_.app_version = "1.2.3-beta.1";
    context_.start_sender = [this] { ++senders_; };
  }
  void TearDown() override { fs::remove_all(root_); }

  // The expected location, spelled out here instead of asked from telemetry_log_path, so that a
  // changed path is noticed.
  fs::path log() const { return root_ / "data/logs/events.jsonl"; }

  fs::path root_;
  TelemetryContext context_;
  int senders_ = 0;
};

TEST_F(EventLogTest, LogPathIsCreatedAndFailuresAreNamed) {
  const auto path = telemetry_log_path(context_);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, log());
  EXPECT_TRUE(fs::is_directory(log().parent_path()));

  const auto none = log_path_in(platform::fail("This system has no data directory"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No log directory: This system has no data directory");

  // A plain file stands where the data directory should be, so nothing can be created below it.
  // Only the start of the message is compared, as the rest is left open.
  spill(root_ / "file", "x");
  const auto blocked = log_path_in(root_ / "file");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Failed to create log directory: ")) << blocked.error();
}

TEST_F(EventLogTest, RotatesOnlyAboveTwoMebibytes) {
  const fs::path path = *telemetry_log_path(context_);
  fs::path old = path;
  // += adds text to the file name, where /= would add a path component.
  old += ".1";
  ASSERT_EQ(old.filename(), "events.jsonl.1");

  // Exactly 2 * 1024 * 1024 bytes is still within the limit. The size is judged before the append:
  // the file may grow past it by this line, seven characters and a newline, and is not rotated
  // yet.
  spill(path, std::string(2097152, 'a'));
  telemetry_append_line(path, "{\"n\":1}");
  EXPECT_EQ(fs::file_size(path), 2097152u + 8);
  EXPECT_FALSE(fs::exists(old));

  // One byte above the limit: the old content moves to ".1" as a whole before the new line is
  // written, which therefore stands alone in the log.
  spill(path, std::string(2097153, 'b'));
  telemetry_append_line(path, "{\"n\":2}");
  EXPECT_EQ(slurp(path), "{\"n\":2}\n");
  EXPECT_EQ(fs::file_size(old), 2097153u);

  // A second rotation replaces the earlier generation.
  spill(path, std::string(2097153, 'c'));
  telemetry_append_line(path, "{\"n\":3}");
  EXPECT_EQ(slurp(path), "{\"n\":3}\n");
  EXPECT_EQ(slurp(old), std::string(2097153, 'c'));
}

TEST_F(EventLogTest, ConcurrentThreadsAndProcessesWriteWholeLines) {
  const fs::path path = *telemetry_log_path(context_);
  // Six threads and three processes write 150 lines each, about 1.92 million bytes in total. That
  // stays below the 2097152 at which rotation begins; with noticeably more or longer lines the log
  // could rotate and the counts below would no longer add up.
  constexpr int kWriters = 6;
  constexpr int kLines = 150;
  const auto line_for = [](int writer, int n) {
    // Lengths up to a few KiB, so a torn write would show as a broken line.
    return nlohmann::json{{"w", writer}, {"n", n}, {"pad", std::string(1 + (n * 37) % 3000, 'x')}}.dump();
  };

  std::vector<pid_t> children;
  // The processes are forked before the threads start, because a forked child keeps only the
  // calling thread, and a lock held by another would stay locked in it.
  for (int p = 0; p < 3; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int n = 0; n < kLines; ++n) telemetry_append_line(path, line_for(100 + p, n));
      // _exit leaves at once, so the child neither runs the rest of the test nor flushes output
      // buffers copied from the parent.
      _exit(0);
    }
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int n = 0; n < kLines; ++n) telemetry_append_line(path, line_for(w, n));
    });
  }
  for (auto& t : threads) t.join();
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  const std::string text = slurp(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::map<int, int> per_writer;
  for (const auto& line : lines_of(text)) {
    // This form of parse returns a discarded value for bad text instead of throwing.
    const auto value = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(value.is_discarded()) << line.substr(0, 80);
    // The length follows from n, so lines mixed together are caught even if they still parse. For
    // n = 100 it is 1 + 3700 % 3000 = 701.
    ASSERT_EQ(value["pad"].get<std::string>().size(), 1 + (value["n"].get<int>() * 37) % 3000);
    ++per_writer[value["w"].get<int>()];
  }
  // Writers 0 to 5 are the threads, 100 to 102 the processes.
  EXPECT_EQ(per_writer.size(), kWriters + 3u);
  for (const auto& [writer, count] : per_writer) EXPECT_EQ(count, kLines) << writer;
}

TEST_F(EventLogTest, SentCountReadsOnlyPlainNumbers) {
  const fs::path path = *telemetry_log_path(context_);
  EXPECT_EQ(telemetry_read_sent_count(path), 0u);  // no file
  // Surrounding whitespace, including the Unicode kind, and a leading plus are accepted. Anything
  // else that is not wholly a number reads as 0, and so does 2^64, one above the largest value
  // that fits. The last string is split so that the hex escape does not swallow the digits.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"1234", 1234},
      {"  42 \n", 42},
      {"\u00a0+7\u3000", 7},
      {"+", 0},
      {"-5", 0},
      {"", 0},
      {"12a", 0},
      {"1 2", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {"\xff" "12", 0},
  };
  for (const auto& [text, expected] : cases) {
    spill(sent_count_path(path), text);
    EXPECT_EQ(telemetry_read_sent_count(path), expected) << text;
  }

  // Two lines of eight bytes give 16: the count is in bytes, not lines. A missing log counts as
  // empty.
  spill(path, "{\"a\":1}\n{\"b\":2}\n");
  telemetry_write_sent_count(context_);
  EXPECT_EQ(slurp(sent_count_path(path)), "16");
  fs::remove(path);
  telemetry_write_sent_count(context_);
  EXPECT_EQ(slurp(sent_count_path(path)), "0");
}

TEST_F(EventLogTest, FreeFormEventsHaveSortedKeysAndStartTheSender) {
  telemetry_track(context_, "app_open", nullptr);
  // Properties of the caller win over the standard keys, here event and arch.
  telemetry_track(context_, "screen", nlohmann::json{{"event", "overridden"}, {"zone", 3}, {"arch", "arm"}});
  // An array has no keys to merge, so only the standard ones are written, and the empty name is
  // kept.
  telemetry_track(context_, "", nlohmann::json::array({1, 2}));
  telemetry_track(context_, "nested", nlohmann::json{{"p", {{"z", 1}, {"a", 2}}}});

  const auto lines = lines_of(slurp(log()));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], R"({"app_version":"1.2.3-beta.1","arch":"x86_64","event":"app_open","os":"linux"})");
  EXPECT_EQ(lines[1],
            R"({"app_version":"1.2.3-beta.1","arch":"arm","event":"overridden","os":"linux","zone":3})");
  EXPECT_EQ(lines[2], R"({"app_version":"1.2.3-beta.1","arch":"x86_64","event":"","os":"linux"})");
  EXPECT_EQ(lines[3],
            R"({"app_version":"1.2.3-beta.1","arch":"x86_64","event":"nested","os":"linux","p":{"a":2,"z":1}})");
  EXPECT_EQ(senders_, 4);

  // Without a log directory nothing is written and no sender starts.
  context_.data_dir = []() -> platform::Result<fs::path> { return platform::fail("no data directory"); };
  telemetry_track(context_, "lost", nullptr);
  EXPECT_EQ(senders_, 4);
}

TEST_F(EventLogTest, RevealCreatesTheLogAndReportsFailures) {
  fs::path shown;
  const auto ok = reveal_event_log(context_, [&](const fs::path& p) -> platform::Status {
    shown = p;
    return {};
  });
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(shown, log());
  EXPECT_TRUE(fs::exists(log()));
  // The log is created empty when there is none, so that there is a file to show.
  EXPECT_EQ(fs::file_size(log()), 0u);

  const auto refused = reveal_event_log(context_, [](const fs::path&) -> platform::Status {
    return platform::fail("no file manager");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to reveal log: no file manager");

  context_.data_dir = []() -> platform::Result<fs::path> { return platform::fail("gone"); };
  // The callback would succeed, so the error can only come from finding the directory.
  const auto no_dir = reveal_event_log(context_, [](const fs::path&) -> platform::Status { return {}; });
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), "No log directory: gone");
}

// GoogleTest runs suites whose names end in DeathTest before the others, which keeps their forks
// ahead of tests that start threads.
class CrashHookDeathTest : public EventLogTest {};

TEST_F(CrashHookDeathTest, RecordsTheCrashThenRunsThePreviousHandler) {
  // "fast" forks without re-running SetUp, so the child logs into this test's directory.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The recorded message is the exception's what() text, or "panic" when there is no such text to
  // take.
  const struct {
    std::string what;
    std::function<void()> crash;
    std::string message;
  } cases[] = {
      {"uncaught exception in a thread",
       [] { std::thread([] { throw std::runtime_error("boom on a worker"); }).join(); },
       "boom on a worker"},
      {"exception that is not text", [] { std::thread([] { throw 42; }).join(); }, "panic"},
      {"direct terminate", [] { std::terminate(); }, "panic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(log());
    // The statement runs in the child, so the hook is never installed in the test process itself.
    // The parent then reads the file the child left behind.
    EXPECT_DEATH(
        {
          install_crash_hook(context_);
          c.crash();
        },
        "terminate called");  // the standard library's own report: the previous handler ran
    const auto lines = lines_of(slurp(log()));
    ASSERT_EQ(lines.size(), 1u) << slurp(log());
    const auto event = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(event["event"], "crash");
    EXPECT_EQ(event["message"], c.message);
    EXPECT_TRUE(event.contains("location"));
    EXPECT_EQ(event["app_version"], "1.2.3-beta.1");
  }

  fs::remove(log());
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // There the previous handler is the sanitizer's, which reports the signal and exits.
  const auto previous_handler_ran = [](int status) {
    return (WIFEXITED(status) && WEXITSTATUS(status) != 0) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
  };
#else
  // The child must die of the signal itself: the hook records the event and passes the signal on,
  // rather than ending with an ordinary exit code.
  const auto previous_handler_ran = ::testing::KilledBySignal(SIGSEGV);
#endif
  EXPECT_EXIT(
      {
        install_crash_hook(context_);
        std::raise(SIGSEGV);
      },
      previous_handler_ran, "");
  const auto lines = lines_of(slurp(log()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            R"({"app_version":"1.2.3-beta.1","arch":"x86_64","event":"crash","location":"unknown",)"
            R"("message":"fatal signal SIGSEGV","os":"linux"})");
}

}  // namespace
}  // namespace velmora_flasher::telemetry
