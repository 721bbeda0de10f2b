// The helper's progress file: JSON lines appended one at a time, each also printed on
// standard output. Writing them never fails the helper.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <flasher_core/engine/write_stage.hpp>
#include <flasher_core/velmorad/outcome.hpp>
#include <flasher_ops/helper/caller_files.hpp>

namespace flasher_ops::helper {

struct ProgressContext {
  std::string path;
  std::chrono::steady_clock::time_point start;
  // The checked folder of the file and whose it is; without it lines go to standard output only.
  std::optional<CallerFile> file;
  Caller caller;
};

// Opens the file anew in its checked folder as the caller (append, created with mode 0600 and
// owned by the caller, never through a symbolic link, regular files of the caller only), writes
// the text and a line feed, closes it, then prints the same on standard output.
void append_progress_line(const ProgressContext& context, std::string_view line);

// {"diag":"+<ms>ms <message>"}
void write_diag_line(const ProgressContext& context, std::string_view message);

// The line texts.
std::string device_stage_line();  // {"stage":"device","done":0,"total":0}
std::string stage_line(flasher_core::engine::WriteStage stage, std::uint64_t done,
                       std::uint64_t total);
std::string diag_line(std::uint64_t elapsed_ms, std::string_view message);
std::string velmorad_line(const flasher_core::velmorad::VelmoradOutcome& outcome);
std::string done_line();  // {"stage":"done"}
// {"error":"<message>"} with full JSON string escaping, so that a line feed or a control
// character in a message still leaves one JSON object on one line.
std::string error_line(std::string_view message);

// Whole milliseconds from start to now; 0 when the clock reads earlier.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start,
                         std::chrono::steady_clock::time_point now);

}  // namespace flasher_ops::helper
