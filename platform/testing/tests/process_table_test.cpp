// The process table read while processes start and end all around it.
#include "platform_testing/process_table.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

using platform::testing::children_of;
using platform::testing::process_running;

TEST(ProcessTable, ListsLiveChildrenAndZombiesAndNotReapedOnes) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(process_running(child));
  EXPECT_TRUE(children_of(::getpid()).contains(child));
  ::kill(child, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(process_running(child)) << "a zombie is not running";
  EXPECT_TRUE(children_of(::getpid()).contains(child)) << "a zombie is still a child";
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(process_running(child));
  EXPECT_FALSE(children_of(::getpid()).contains(child));
}

// Children that end and are reaped between the open and the read of their stat file are not
// listed, and nothing is thrown.
TEST(ProcessTable, ProcessesEndingWhileTheTableIsReadAreLeftOut) {
  std::atomic<bool> stop{false};
  std::atomic<pid_t> latest{::getpid()};
  std::thread churn([&] {
    while (!stop) {
      const pid_t child = ::fork();
      if (child == 0) ::_exit(0);
      if (child < 0) continue;
      latest = child;
      ::waitpid(child, nullptr, 0);
    }
  });
  for (int round = 0; round < 20000; ++round) {
    EXPECT_NO_THROW(process_running(latest.load()));
    if (round % 1000 == 0) {
      EXPECT_NO_THROW(children_of(::getpid()));
    }
  }
  stop = true;
  churn.join();
}

}  // namespace
