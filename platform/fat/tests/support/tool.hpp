// Runs an outside tool from a test (argument vector, no shell) and collects its output.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

struct ToolRun {
  int exit_code = -1;
  std::string output;  // standard output and error together
};

ToolRun run_tool(const std::vector<std::string>& argv, const std::string& input = {});

// A directory under the system temp dir, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::vector<unsigned char> read_file(const std::filesystem::path& path, std::size_t max = SIZE_MAX);

}  // namespace test_support
