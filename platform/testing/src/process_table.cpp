// /proc/<pid>/stat: "<pid> (<name>) <state> <parent> ...", the name possibly holding spaces
// and parentheses, hence the last ")". Processes come and go while the table is read: one that
// is gone by the time its file is opened or read is simply not there.
#include "platform_testing/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace platform::testing {
namespace {

struct StatLine {
  char state = 0;
  pid_t parent = 0;
};

std::optional<pid_t> parse_pid(std::string_view text) {
  pid_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The file in one read: a stat line is far below a page.
std::optional<StatLine> read_stat(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[4096];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view text(buffer, static_cast<std::size_t>(n));
  const auto close = text.rfind(')');
  if (close == std::string_view::npos || close + 4 >= text.size()) return std::nullopt;
  // ") S 1234 ..."
  std::string_view rest = text.substr(close + 2);
  StatLine line;
  line.state = rest[0];
  rest.remove_prefix(1);
  if (rest.empty() || rest[0] != ' ') return std::nullopt;
  rest.remove_prefix(1);
  auto parent = parse_pid(rest.substr(0, rest.find(' ')));
  if (!parent) return std::nullopt;
  line.parent = *parent;
  return line;
}

}  // namespace

bool process_running(pid_t pid) {
  const auto line = read_stat("/proc/" + std::to_string(pid) + "/stat");
  return line && line->state != 'Z';
}

std::set<pid_t> children_of(pid_t parent) {
  std::set<pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = ::readdir(proc)) {
    const auto pid = parse_pid(entry->d_name);
    if (!pid) continue;
    const auto line = read_stat("/proc/" + std::string(entry->d_name) + "/stat");
    if (line && line->parent == parent) children.insert(*pid);
  }
  ::closedir(proc);
  return children;
}

}  // namespace platform::testing
