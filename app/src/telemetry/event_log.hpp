// The local event log: events.jsonl in the log directory, one JSON value a line, moved aside to
// events.jsonl.1 once it grows past 2 MiB, and events.sent, the count of bytes already sent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform_core/result.hpp"
#include "telemetry/telemetry_context.hpp"

namespace velmora_flasher::telemetry {

// A log larger than this is moved aside before the next append; one of exactly this size is not.
inline constexpr std::uint64_t rotate_above_bytes = 2097152;

// `logs` under the data directory, created with its parents on every call, joined with
// "events.jsonl". Errors: "No log directory: {}", "Failed to create log directory: {}".
platform::Result<std::filesystem::path> telemetry_log_path(const TelemetryContext& context);
platform::Result<std::filesystem::path> log_path_in(
    const platform::Result<std::filesystem::path>& data_dir);

// Appends `line` and a line feed, rotating first when the log is over the limit. Silent: a
// failure loses the event. The line goes out in one write() on an O_APPEND descriptor and the
// rotation happens under a process-wide lock, so concurrent writers never mix their lines.
void telemetry_append_line(const std::filesystem::path& log_path, std::string_view line);

// events.sent beside the log, as a number; anything missing or malformed is 0.
std::uint64_t telemetry_read_sent_count(const std::filesystem::path& log_path);

// Replaces events.sent with `count`; failures are ignored.
void write_sent_count(const std::filesystem::path& log_path, std::uint64_t count);

// Sets the sent count to the log's current size, so that what is logged so far is never sent.
void telemetry_write_sent_count(const TelemetryContext& context);

// events.sent beside a log path.
std::filesystem::path sent_count_path(const std::filesystem::path& log_path);

}  // namespace velmora_flasher::telemetry
