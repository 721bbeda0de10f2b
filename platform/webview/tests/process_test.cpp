// Restart: the process replaces itself with the same executable and the same arguments, and
// waits while the application reports that it is busy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "core.hpp"
#include "platform_webview/plugins/process.hpp"

using namespace platform::webview;
namespace fs = std::filesystem;

// Runs only inside the child below: the first pass restarts, the second reports.
TEST(Restart, Probe) {
  // The probe's state travels in environment variables because they survive exec while memory does
  // not. Without a report path this is an ordinary run of the suite, and the test skips itself.
  const char* report = std::getenv("VELMORA_RESTART_REPORT");
  if (!report) GTEST_SKIP() << "only run as the child of Restart.ReexecutesWithTheSameArguments";
  if (!std::getenv("VELMORA_RESTART_SECOND")) {
    // Set before restarting, so that the replaced process inherits it and goes on to report;
    // otherwise each pass would restart again without end.
    setenv("VELMORA_RESTART_SECOND", "1", 1);
    std::atomic<bool> busy{true};
    ProcessPlugin plugin([&] { return busy.load(); });
    auto started = std::chrono::steady_clock::now();
    // restart() is called while the flag is still true, so it has to wait about 400 ms for this
    // thread to clear it.
    std::thread done([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      busy = false;
    });
    done.detach();
    // On Linux the steady clock counts from boot and not from process start, so the second pass
    // can subtract this number from its own reading.
    setenv("VELMORA_RESTART_STARTED",
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                              started.time_since_epoch()).count()).c_str(), 1);
    if (std::getenv("VELMORA_RESTART_REPLACE")) {
      // An update: a new copy is renamed over the running executable.
      const fs::path self = fs::read_symlink("/proc/self/exe");
      // Linux refuses to write to an executable that is running, so the copy is made beside it and
      // renamed over it. The path then leads to a new inode while this process still runs the old
      // one.
      fs::copy_file(self, self.string() + ".new");
      fs::rename(self.string() + ".new", self);
    }
    // A successful restart does not return, so reaching the next line is itself the failure.
    auto failed = plugin.restart(AppHandle(std::make_shared<detail::Core>()));
    FAIL() << "restart returned: " << failed.error();
  }
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now().time_since_epoch()).count() -
                std::stoll(std::getenv("VELMORA_RESTART_STARTED"));
  std::ofstream out(report);
  if (std::getenv("VELMORA_RESTART_REPLACE")) {
    // stat follows the link to the file that is really running, so the inode tells the new copy
    // from the old one even though the path is the same.
    struct stat info {};
    ::stat("/proc/self/exe", &info);
    out << fs::read_symlink("/proc/self/exe").string() << "\n" << info.st_ino << "\n";
    return;
  }
  out << getpid() << "\n" << waited << "\n";
  for (const auto& a : ProcessPlugin::own_arguments()) out << a << "\n";
}

TEST(Restart, ReexecutesWithTheSameArguments) {
  char pattern[] = "/tmp/velmora-restart-XXXXXX";
  fs::path dir = mkdtemp(pattern);
  fs::path report = dir / "report";
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // The filter makes the child run the probe alone; the other arguments are there to come back
  // unchanged, spaces and percent sign included.
  std::vector<std::string> args = {self, "--gtest_filter=Restart.Probe", "an argument with spaces",
                                   "100%", "--background"};
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("VELMORA_RESTART_REPORT", report.c_str(), 1);
    unsetenv("VELMORA_RESTART_SECOND");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(self.c_str(), argv.data());
    // Reached only if exec failed. _exit ends the forked copy at once, so it does not carry on
    // with the parent's remaining tests.
    _exit(127);
  }
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // WNOHANG gives 0 while the child still runs, which lets the loop enforce its 30 seconds; after
  // a kill the second waitpid reaps the child.
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      FAIL() << "the restarted child did not finish";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(report);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 2u) << "the second pass never ran";
  EXPECT_EQ(lines[0], std::to_string(child)) << "exec keeps the process";
  EXPECT_GE(std::stoll(lines[1]), 400) << "the restart did not wait while busy";
  // The first two lines are the process id and the wait; the rest is compared without args[0],
  // since own_arguments() leaves out the executable.
  std::vector<std::string> reported(lines.begin() + 2, lines.end());
  EXPECT_EQ(reported, std::vector<std::string>(args.begin() + 1, args.end()));
  fs::remove_all(dir);
}

TEST(Restart, RunsTheNewExecutableAfterAnUpdateRenamedItIntoPlace) {
  char pattern[] = "/tmp/velmora-restart-XXXXXX";
  fs::path dir = mkdtemp(pattern);
  const fs::path program = dir / "velmora-flasher";
  // The child replaces its own executable, so it gets a private copy and the real test program
  // stays untouched.
  fs::copy_file(fs::read_symlink("/proc/self/exe"), program);
  struct stat before {};
  ASSERT_EQ(::stat(program.c_str(), &before), 0);
  const fs::path report = dir / "report";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("VELMORA_RESTART_REPORT", report.c_str(), 1);
    setenv("VELMORA_RESTART_REPLACE", "1", 1);
    unsetenv("VELMORA_RESTART_SECOND");
    execl(program.c_str(), program.c_str(), "--gtest_filter=Restart.Probe", nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(report);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << "the restarted program never ran";
  EXPECT_EQ(lines[0], program.string()) << "it runs from the same path";
  // The new copy was made while the old file still existed, so the two cannot share an inode
  // number.
  EXPECT_NE(lines[1], std::to_string(before.st_ino)) << "and it is the new file";
  fs::remove_all(dir);
}
