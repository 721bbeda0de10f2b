// The XDG autostart entry. It is written whole to a temporary file and renamed into place,
// so a session starting at the same moment never reads half an entry.
#include "platform_webview/plugins/autostart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <fstream>

#include "platform_core/try.hpp"
#include "platform_webview/app_handle.hpp"

namespace platform::webview {
namespace {

// Characters that force an Exec argument into double quotes. '%' is absent because quoting does
// not affect it; quote_argument doubles it instead.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// Quotes one argument for an Exec line. An empty argument becomes "" so that it keeps its place.
// `a $b` turns into `"a \$b"`, while `--x=1` stays as it is.
std::string quote_argument(const std::string& arg) {
  bool needs_quotes = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
  std::string out;
  if (needs_quotes) out.push_back('"');
  for (char c : arg) {
    // A single '%' starts a field code in Exec, so a literal one is doubled, quoted or not: `50%`
    // becomes `50%%`.
    if (c == '%') {
      out += "%%";
      continue;
    }
    // Inside double quotes just these four characters need a backslash; the other reserved ones
    // are covered by the quotes.
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    out.push_back(c);
  }
  if (needs_quotes) out.push_back('"');
  return out;
}

// The escapes of a desktop entry's string values, applied after the Exec quoting.
std::string escape_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  // Blanks after the '=' are not part of a value when the entry is read, so a leading space has to
  // be written as `\s`. Later spaces can stay.
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

// Follows the same absolute-path rule as the XDG directories, but without asking the password
// database when HOME is unusable.
platform::Result<std::filesystem::path> autostart_dir() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
    return std::filesystem::path(config) / "autostart";
  }
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    return std::filesystem::path(home) / ".config" / "autostart";
  }
  return platform::fail("Cannot find the autostart folder: HOME is not set");
}

}  // namespace

// The order matters: a reader undoes the string escapes first and the Exec quoting second, so they
// are applied the other way round. The argument `a $b` is first `"a \$b"` and ends up in the file
// as `"a \\$b"`.
std::string desktop_exec_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty()) line.push_back(' ');
    line += quote_argument(arg);
  }
  return escape_value(line);
}

AutostartPlugin::AutostartPlugin(std::vector<std::string> args) : args_(std::move(args)) {}

// Must run before the other methods: entry_path fails while the identifier is empty, and enable
// writes the executable path found here.
platform::Status AutostartPlugin::initialize(const AppHandle& app) {
  app_name_ = app.context().product_name;
  identifier_ = app.context().identifier;
  // A path that is already set is kept. Otherwise the kernel's link gives the absolute path of the
  // running binary, whatever argv[0] or the working directory were.
  if (executable_.empty()) {
    std::error_code ec;
    executable_ = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return platform::fail("Cannot find the running executable", ec.message());
  }
  return {};
}

platform::Result<std::filesystem::path> AutostartPlugin::entry_path() const {
  if (identifier_.empty()) return platform::fail("The autostart plugin is not initialised");
  auto dir = autostart_dir();
  if (!dir) return dir;
  return *dir / (identifier_ + ".desktop");
}

// Looks only at whether the entry exists as a regular file; its contents are not read. A missing
// file is the answer false, while other errors, such as a denied folder, are reported.
platform::Result<bool> AutostartPlugin::is_enabled() const {
  auto path = TRY(entry_path());
  std::error_code ec;
  bool exists = std::filesystem::is_regular_file(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return platform::fail("Failed to read the autostart entry", ec.message());
  }
  return exists;
}

// Writes the entry anew each time, so calling it again replaces an older one, for instance after
// the executable has moved.
platform::Status AutostartPlugin::enable() const {
  auto path = TRY(entry_path());
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return platform::fail("Failed to create the autostart folder", ec.message());

  std::vector<std::string> argv{executable_.string()};
  argv.insert(argv.end(), args_.begin(), args_.end());
  // Names go through escape_value, so a line break in the product name cannot start a new key.
  // desktop_exec_line has already escaped its result; a second pass would double the backslashes.
  std::string text = fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName={}\nComment={}\nExec={}\n"
      "StartupNotify=false\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
      escape_value(app_name_), escape_value(app_name_), desktop_exec_line(argv));

  // The temporary file sits in the same folder because a rename is atomic only within one
  // filesystem.
  auto temp = path;
  temp += ".tmp";
  // O_EXCL makes the open fail if the file exists, so a leftover from an interrupted run is
  // removed first. The error is ignored here, since the open reports whatever still stands in the
  // way.
  std::filesystem::remove(temp, ec);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return platform::fail("Failed to write the autostart entry", std::strerror(errno));
  std::size_t done = 0;
  // write may take only part of the text, so `done` advances by what was accepted; a call
  // interrupted by a signal is repeated.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved because close and remove may overwrite it before the message is built.
      int err = errno;
      ::close(fd);
      std::filesystem::remove(temp, ec);
      return platform::fail("Failed to write the autostart entry", std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::filesystem::remove(temp, ec);
    return platform::fail("Failed to write the autostart entry", std::strerror(errno));
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return platform::fail("Failed to put the autostart entry in place", ec.message());
  }
  return {};
}

// Removing a file that does not exist sets no error, so disabling twice succeeds.
platform::Status AutostartPlugin::disable() const {
  auto path = TRY(entry_path());
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return platform::fail("Failed to remove the autostart entry", ec.message());
  return {};
}

}  // namespace platform::webview
