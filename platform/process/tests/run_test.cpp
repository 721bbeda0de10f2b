// Child processes: argument vectors reach the child untouched, output and exit status come
// back, time limits kill the whole process group, and the awaitable form runs concurrently.
#include "platform_process/run.hpp"
#include "platform_process/running_child.hpp"
#include "platform_testing/process_table.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

namespace {

using platform::process::Command;
using platform::process::Outcome;

TEST(ProcessRun, ArgumentsAreNeverInterpretedByAShell) {
  const std::vector<std::string> awkward = {"$(touch /tmp/velmora-shell-ran)", "a b", "'\"", ";", ""};
  Command cmd{.program = "printf", .args = {"[%s]\\n"}};
  cmd.args.insert(cmd.args.end(), awkward.begin(), awkward.end());
  auto outcome = platform::process::run(cmd);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->succeeded());
  EXPECT_EQ(outcome->out, "[$(touch /tmp/velmora-shell-ran)]\n[a b]\n['\"]\n[;]\n[]\n");
  EXPECT_FALSE(std::filesystem::exists("/tmp/velmora-shell-ran"));
}

TEST(ProcessRun, ReportsExitStatusOutputAndEnvironment) {
  struct Case {
    Command command;
    int exit_code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{.program = "sh", .args = {"-c", "echo out; echo err >&2; exit 3"}}, 3, "out\n", "err\n"},
      {{.program = "cat", .input = std::string("fed through stdin")}, 0, "fed through stdin", ""},
      {{.program = "cat"}, 0, "", ""},  // stdin is /dev/null, not this process's terminal
      {{.program = "sh", .args = {"-c", "printf %s \"$VELMORA_T\"; printf %s \"${HOME-unset}\""},
        .set_env = {{"VELMORA_T", "given"}}, .unset_env = {"HOME"}}, 0, "givenunset", ""},
      {{.program = "pwd", .working_dir = std::filesystem::path("/usr")}, 0, "/usr\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.program);
    auto outcome = platform::process::run(c.command);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->exit_code, c.exit_code);
    EXPECT_EQ(outcome->out, c.out);
    EXPECT_EQ(outcome->err, c.err);
    EXPECT_FALSE(outcome->timed_out);
  }
}

TEST(ProcessRun, AMissingProgramIsAnErrorNotAnOutcome) {
  auto outcome = platform::process::run({.program = "velmora-no-such-tool"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Failed to run velmora-no-such-tool: No such file or directory");

  // The awaited form that keeps the error number, for callers that word the failure themselves.
  asio::io_context io;
  auto waiting = asio::co_spawn(io, platform::process::start_and_wait({.program = "velmora-no-such-tool"}),
                                asio::use_future);
  io.run();
  auto detailed = waiting.get();
  ASSERT_FALSE(detailed);
  EXPECT_EQ(detailed.error().os_error, ENOENT);
  EXPECT_EQ(detailed.error().cause, "No such file or directory");
  EXPECT_EQ(detailed.error().message, "Failed to run velmora-no-such-tool: No such file or directory");
}

TEST(ProcessRun, TimeLimitKillsTheChildAndWhatItStarted) {
  // The grandchild keeps the output pipe open; only killing the group ends the wait.
  const auto start = std::chrono::steady_clock::now();
  auto outcome = platform::process::run({.program = "sh",
                                         .args = {"-c", "sleep 30 & sleep 30; echo never"},
                                         .time_limit = std::chrono::milliseconds(300)});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->timed_out);
  EXPECT_FALSE(outcome->succeeded());
  EXPECT_EQ(outcome->term_signal, SIGKILL);
  EXPECT_EQ(outcome->out, "");
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(platform::process::describe_failure(*outcome), "did not finish in time");
}

// The pid a child script wrote into `file`, once it is there.
std::optional<pid_t> pid_written_to(const std::filesystem::path& file) {
  for (int tries = 0; tries < 1000; ++tries) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

bool alive(pid_t pid) { return platform::testing::process_running(pid); }

// A descendant that left the child's process group keeps the output pipe open: the run still
// ends at its limit. The group is killed only while the child is unreaped: once it was reaped
// its id may belong to another process, so a member of the group that the child left behind
// is not signalled.
TEST(ProcessRun, ATimeLimitEndsTheRunAndSignalsNoProcessOnceTheChildIsReaped) {
  const struct {
    const char* child;
    const char* last;
    bool group_killed;
  } rows[] = {{"still running at the limit", "exec sleep 30", true},
              {"ended before the limit", "exit 0", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.child);
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-run-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto member_file = dir / "member";
    const auto outside_file = dir / "outside";
    std::filesystem::remove(member_file);
    std::filesystem::remove(outside_file);
    const std::string script = "sleep 30 & echo $! > \"$1\"; setsid sleep 30 & echo $! > \"$2\"; " +
                               std::string(row.last);
    const auto start = std::chrono::steady_clock::now();
    auto outcome = platform::process::run({.program = "sh",
                                           .args = {"-c", script, "sh", member_file.string(), outside_file.string()},
                                           .time_limit = std::chrono::milliseconds(1000)});
    const auto took = std::chrono::steady_clock::now() - start;
    const auto member = pid_written_to(member_file);
    const auto outside = pid_written_to(outside_file);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->timed_out);
    EXPECT_LT(took, std::chrono::seconds(10)) << "the run waited for the pipe a descendant kept open";
    if (row.group_killed) {
      EXPECT_EQ(outcome->term_signal, SIGKILL);
    } else {
      EXPECT_EQ(outcome->exit_code, 0);
    }
    ASSERT_TRUE(member && outside);
    // SIGKILL is delivered at once, but the member may take a moment to die.
    for (int tries = 0; row.group_killed && alive(*member) && tries < 500; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(alive(*member), !row.group_killed) << "the child's process group after the limit";
    EXPECT_TRUE(alive(*outside)) << "a process outside the child's group";
    ::kill(*member, SIGKILL);
    ::kill(*outside, SIGKILL);
    std::filesystem::remove_all(dir);
  }
}

// What others get to signal the child: the run's child until it is reaped, nothing afterwards.
TEST(ProcessRun, TheStartedChildCanBeSignalledUntilItIsReapedOnly) {
  asio::io_context io;
  std::shared_ptr<platform::process::RunningChild> child;
  Command command{.program = "sleep", .args = {"30"}};
  command.on_start = [&](const std::shared_ptr<platform::process::RunningChild>& started) {
    child = started;
    EXPECT_TRUE(child->signal_group(SIGTERM));
  };
  auto running = asio::co_spawn(io, platform::process::run_async(command), asio::use_future);
  io.run();
  auto outcome = running.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->term_signal, SIGTERM);
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->signal_group(SIGKILL)) << "a signal after the reap";
}

TEST(ProcessRun, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto outcome = platform::process::run(
      {.program = "sh", .args = {"-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2"}});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->out.size(), 3000000u);
  EXPECT_EQ(outcome->err.size(), 2000000u);
}

TEST(ProcessRun, AwaitedChildrenRunConcurrentlyOnFewThreads) {
  asio::io_context context;
  std::vector<std::future<platform::Result<Outcome>>> runs;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    runs.push_back(asio::co_spawn(
        context, platform::process::run_async({.program = "sh", .args = {"-c", "sleep 0.5; echo done"}}),
        asio::use_future));
  }
  context.run();  // one thread
  for (auto& run : runs) {
    auto outcome = run.get();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->out, "done\n");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(ProcessRun, DescribesFailures) {
  Outcome exited{.exit_code = 2, .err = "  lsblk: bad usage\n"};
  EXPECT_EQ(platform::process::describe_failure(exited), "exited with status 2: lsblk: bad usage");
  Outcome killed{.exit_code = -1, .term_signal = 9};
  EXPECT_EQ(platform::process::describe_failure(killed), "was killed by signal 9");
}

}  // namespace
