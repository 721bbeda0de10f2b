// Child processes: argument vectors reach the child untouched, output and exit status come
// back, time limits kill the whole process group, and the awaitable form runs concurrently.
#include "platform_process/run.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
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
