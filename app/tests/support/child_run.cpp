// The child runs of the executable tests.
#include "support/child_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

// Starts a command with a changed copy of this process's environment, polls until it ends or
// overruns its limit, and returns its exit code and output. The output passes through a log file
// instead of a pipe, so a child that writes a lot cannot block on a full pipe while the parent
// only polls.
extern char** environ;

namespace velmora_flasher::testing {

namespace fs = std::filesystem;

ChildRun run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env_changes,
                   std::chrono::seconds limit, const std::optional<fs::path>& cwd) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    // Only the part before the equals sign is compared: both HOME=/x and plain HOME drop the
    // inherited HOME, and the next loop adds back just the first form.
    for (const auto& c : env_changes) drop = drop || c.substr(0, c.find('=')) == name;
    if (!drop) env.push_back(entry);
  }
  for (const auto& c : env_changes) {
    if (c.find('=') != std::string::npos) env.push_back(c);
  }
  std::vector<char*> raw_env, raw_argv;
  // The raw arrays point into these strings, so env and args must stay unchanged until the spawn.
  for (auto& e : env) raw_env.push_back(e.data());
  raw_env.push_back(nullptr);
  std::vector<std::string> args = argv;
  for (auto& a : args) raw_argv.push_back(a.data());
  raw_argv.push_back(nullptr);

  static std::atomic<unsigned> runs{0};
  const fs::path log = fs::temp_directory_path() /
                       ("velmora-child-" + std::to_string(getpid()) + "-" + std::to_string(runs++) + ".log");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group, killed as one
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, raw_argv[0], &actions, &attr, raw_argv.data(), raw_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ChildRun outcome;
  if (rc != 0) {
    outcome.output = "cannot start " + argv[0];
    return outcome;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      outcome.timed_out = true;
      // A negative pid signals the whole group, whose id is the child's pid because it was spawned
      // as a group leader. The blocking wait that follows reaps the child.
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!outcome.timed_out && WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  std::ifstream in(log);
  outcome.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  fs::remove(log);
  return outcome;
}

}  // namespace velmora_flasher::testing
