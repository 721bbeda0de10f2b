// Runs an outside tool from a test (argument vector, no shell) and collects its output.
#pragma once

#include <string>
#include <vector>

namespace platform::testing {

struct ToolRun {
  int exit_code = -1;
  std::string output;  // standard output and error together
};

// A tool that cannot be started answers exit_code -1 and "cannot start <name>".
ToolRun run_tool(const std::vector<std::string>& argv, const std::string& input = {});

// Throws with the tool's output when the run failed; fixtures use it to stop at the first step
// that went wrong.
void must(const ToolRun& run, const std::string& what);

}  // namespace platform::testing
