// Running the built executable, or a tool that checks it, as a child of a test: bounded, in its
// own process group, with its output and error read back together.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora_flasher::testing {

struct ChildRun {
  int exit_code = -1;  // stays -1 when the child was killed or ended by a signal
  bool timed_out = false;
  std::string output;  // standard output and error together
};

// Runs argv (argv[0] looked up on PATH when it names no directory) in `cwd`, or in the test's
// own working directory, with the environment changes: "NAME=value" sets NAME, "NAME" alone
// removes it. The whole process group is killed when it overruns `limit`.
ChildRun run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env_changes,
                   std::chrono::seconds limit, const std::optional<std::filesystem::path>& cwd = std::nullopt);

}  // namespace velmora_flasher::testing
