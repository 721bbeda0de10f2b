// Spawns a tool with one pipe for its standard input and one for its output and errors.
#include "platform_testing/tool_run.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace platform::testing {

ToolRun run_tool(const std::vector<std::string>& argv, const std::string& input) {
  int out[2];
  int in[2];
  // Close-on-exec leaves the tool only the duplicates made below. If it inherited the write end of
  // its own input, it would never see that input end.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the tool's ends. While it held out[1] itself, the read loop below would never
  // reach the end of the output.
  close(in[0]);
  close(out[1]);
  ToolRun run;
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    run.output = "cannot start " + argv[0];
    return run;
  }
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = write(in[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // This is the tool's end of input; one that reads to the end, such as cat, would otherwise wait
  // forever.
  close(in[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  // Waiting comes after the output is drained, since a tool blocked on a full pipe would not exit.
  waitpid(pid, &status, 0);
  // A death by signal becomes 128 plus its number, as in a shell: SIGKILL gives 137.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

void must(const ToolRun& run, const std::string& what) {
  if (run.exit_code != 0) throw std::runtime_error(what + " failed: " + run.output);
}

}  // namespace platform::testing
