// Progress lines of the flash helper.
#include <flasher_ops/helper/progress_file.hpp>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <platform_json/write.hpp>

#include "utf8.hpp"

namespace flasher_ops::helper {
namespace {

// Builds the helper's progress messages as one-line JSON objects and delivers each to the progress
// file, if there is one, and to stdout. The *_line functions only return text;
// append_progress_line adds the newline and does the output, and write_diag_line joins the two
// with the time since context.start. The file is opened anew for each line and written in a loop
// that resumes after partial writes and EINTR. Delivery is best effort: an open or write that
// fails is not reported to the caller.
void write_fully(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void append_progress_line(const ProgressContext& context, std::string_view line) {
  // The newline joins the text before writing, so line and terminator go out in one write call
  // unless the kernel takes only a part.
  std::string text(line);
  text += '\n';
  // The file lies where the GUI put it; root must not create or append anywhere the caller
  // could not, nor follow a link planted there.
  if (context.file) {
    if (auto fd = open_caller_file(*context.file, context.caller, O_WRONLY | O_APPEND | O_CREAT)) {
      write_fully(fd->get(), text);
    }
  }
  // Reached even when the file could not be opened, so stdout still carries the line. The flush
  // matters when stdout is a pipe, where stdio would otherwise hold the line in its buffer.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start,
                         std::chrono::steady_clock::time_point now) {
  // A negative difference cast to unsigned would become a huge number. Otherwise the cast drops
  // fractions: 1999 microseconds give 1.
  if (now < start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

void write_diag_line(const ProgressContext& context, std::string_view message) {
  append_progress_line(context,
                       diag_line(elapsed_ms(context.start, std::chrono::steady_clock::now()), message));
}

std::string device_stage_line() { return R"({"stage":"device","done":0,"total":0})"; }

std::string stage_line(flasher_core::engine::WriteStage stage, std::uint64_t done,
                       std::uint64_t total) {
  std::string out;
  platform::json::Writer w(out);
  w.begin_object()
      .field("stage", flasher_core::engine::to_string(stage))
      .field("done", done)
      .field("total", total)
      .end_object();
  return out;
}

std::string diag_line(std::uint64_t elapsed, std::string_view message) {
  std::string out;
  platform::json::Writer w(out);
  // Messages can carry paths and mount points, which hold any bytes; the GUI reads only UTF-8.
  w.begin_object().field("diag", to_valid_utf8(fmt::format("+{}ms {}", elapsed, message))).end_object();
  return out;
}

std::string velmorad_line(const flasher_core::velmorad::VelmoradOutcome& outcome) {
  std::string out;
  platform::json::Writer w(out);
  // The outcome is already serialized JSON, so it goes in raw; as a string field it would arrive
  // quoted and escaped.
  w.begin_object().key("velmorad").raw(flasher_core::velmorad::serialize_velmorad_outcome(outcome));
  w.end_object();
  return out;
}

std::string done_line() { return R"({"stage":"done"})"; }

std::string error_line(std::string_view message) {
  std::string out;
  platform::json::Writer w(out);
  w.begin_object().field("error", to_valid_utf8(message)).end_object();
  return out;
}

}  // namespace flasher_ops::helper
