// A child process described as an argument vector: what to run, with what environment and
// input, and for how long at most. Nothing here goes through a shell.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sys/types.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::process {

class RunningChild;

struct Command {
  // Looked up on PATH unless it holds a "/".
  std::string program;
  // The arguments after the program name (argv[1] onwards).
  std::vector<std::string> args;
  // Variables set (or replaced) in the child's copy of this process's environment.
  std::vector<std::pair<std::string, std::string>> set_env;
  // Variables removed from the child's environment.
  std::vector<std::string> unset_env;
  // Written to the child's standard input, which is then closed; without it the child reads
  // /dev/null.
  std::optional<std::string> input;
  // Once the run lasts longer than this the child is killed with its process group (while the
  // child has not been reaped), and output streams still open are no longer read.
  std::optional<std::chrono::milliseconds> time_limit;
  // Working directory of the child; this process's own when unset.
  std::optional<std::filesystem::path> working_dir;
  // Captured output is cut off beyond this many bytes per stream (the rest is drained).
  std::size_t max_output_bytes = 16u << 20;
  // Given the child as soon as it runs, for a caller that may have to signal it (safely also
  // after the run has ended).
  std::function<void(const std::shared_ptr<RunningChild>&)> on_start;
  // The child shares this process's standard input, output and error instead: nothing is
  // captured (the Outcome's texts stay empty) and `input` is not used.
  bool inherit_stdio = false;
};

struct Outcome {
  // Exit status when the child exited normally, else -1.
  int exit_code = -1;
  // The signal that ended the child, else 0.
  int term_signal = 0;
  // The child was killed because it exceeded Command::time_limit.
  bool timed_out = false;
  std::string out;
  std::string err;

  bool succeeded() const { return exit_code == 0 && !timed_out; }
};

// Why a child could not be started.
struct StartFailure {
  // The operating system's error number, 0 when the failure was not one.
  int os_error = 0;
  // What went wrong, e.g. "No such file or directory".
  std::string cause;
  // "Failed to run <program>: <cause>"
  std::string message;
};

}  // namespace platform::process
