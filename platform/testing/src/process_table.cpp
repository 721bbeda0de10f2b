// /proc/<pid>/stat: "<pid> (<name>) <state> <parent> ...", the name possibly holding spaces
// and parentheses, hence the last ")".
#include "platform_testing/process_table.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace platform::testing {
namespace {

struct StatLine {
  char state = 0;
  pid_t parent = 0;
};

bool read_stat(const std::filesystem::path& file, StatLine& line) {
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  std::istringstream rest(text.substr(close + 2));
  return static_cast<bool>(rest >> line.state >> line.parent);
}

}  // namespace

bool process_running(pid_t pid) {
  StatLine line;
  return read_stat("/proc/" + std::to_string(pid) + "/stat", line) && line.state != 'Z';
}

std::set<pid_t> children_of(pid_t parent) {
  std::set<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    StatLine line;
    if (read_stat(entry.path() / "stat", line) && line.parent == parent) children.insert(std::stoi(name));
  }
  return children;
}

}  // namespace platform::testing
