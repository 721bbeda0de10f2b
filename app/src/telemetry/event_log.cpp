// The event log's files: path, append with rotation, and the sent count.
#include "telemetry/event_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>

#include "platform_core/try.hpp"
#include "platform_files/unique_fd.hpp"
#include "platform_utf8/utf8.hpp"
#include "telemetry/text_utf8.hpp"

namespace velmora_flasher::telemetry {
namespace fs = std::filesystem;

namespace {

// Keeps the event log and the count of its bytes already sent as two files in one directory. The
// path functions create that directory, and every other step starts from the log path they return.
// Appends rotate and write under this one mutex, while the sent count is read and written without
// it. telemetry_write_sent_count joins the two by storing the log's size as the count.
std::mutex& append_mutex() {
  static std::mutex mutex;
  return mutex;
}

// One descriptor for the life of one append.
using Fd = platform::files::UniqueFd;

}  // namespace

fs::path sent_count_path(const fs::path& log_path) { return log_path.parent_path() / "events.sent"; }

platform::Result<fs::path> log_path_in(const platform::Result<fs::path>& data_dir) {
  const fs::path dir = TRY_STEP("No log directory", data_dir) / "logs";
  std::error_code error;
  // A directory that already exists is not an error here, so repeated calls succeed.
  fs::create_directories(dir, error);
  if (error) return platform::fail("Failed to create log directory", error.message());
  return dir / "events.jsonl";
}

platform::Result<fs::path> telemetry_log_path(const TelemetryContext& context) {
  if (!context.data_dir) return platform::fail("No log directory", "no data directory");
  return log_path_in(context.data_dir());
}

void telemetry_append_line(const fs::path& log_path, std::string_view line) {
  // The line feed joins the text first, so that both go out in the same write.
  std::string text(line);
  text.push_back('\n');

  const std::lock_guard lock(append_mutex());
  struct stat info {};
  // A log of 2097152 bytes stays and one of 2097153 is moved. When stat fails, as for a log not
  // yet created, there is nothing to rotate.
  if (::stat(log_path.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) > rotate_above_bytes) {
    fs::path old = log_path;
    old.replace_extension(".jsonl.1");
    std::error_code ignored;
    // Replaces an earlier events.jsonl.1, so one old log is kept. If the rename fails, the line
    // still goes to the large log.
    fs::rename(log_path, old, ignored);
  }
  const Fd fd(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return;
  // A regular file takes an O_APPEND write whole; the loop only matters for a full disk.
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), data, left);
    // An interrupted write has taken nothing, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::uint64_t telemetry_read_sent_count(const fs::path& log_path) {
  std::ifstream in(sent_count_path(log_path), std::ios::binary);
  if (!in) return 0;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string raw = buffer.str();
  if (!is_valid_utf8(raw)) return 0;
  std::string_view text = platform::utf8::trim_white_space(raw);
  // from_chars does not accept a plus sign, so one is removed: "+12" reads as 12, but "++12" as 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text and fit 64 bits; "12a", "-5" and an overflowing value all
  // give 0.
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

void write_sent_count(const fs::path& log_path, std::uint64_t count) {
  std::ofstream out(sent_count_path(log_path), std::ios::binary | std::ios::trunc);
  out << count;
}

void telemetry_write_sent_count(const TelemetryContext& context) {
  const auto path = telemetry_log_path(context);
  if (!path) return;
  std::error_code error;
  const auto size = fs::file_size(*path, error);
  // On an error file_size returns the largest possible value, which must not be stored as the
  // count.
  write_sent_count(*path, error ? 0 : size);
}

}  // namespace velmora_flasher::telemetry
