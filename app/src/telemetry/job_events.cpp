// Flash and download job events.
#include "telemetry/job_events.hpp"

#include <algorithm>

#include "platform_webview/app_handle.hpp"
#include "telemetry/event_log.hpp"

namespace velmora_flasher::telemetry {
namespace {

using Ordered = nlohmann::ordered_json;

// Turns a flash or download job's result into one JSON line and appends it to the event log. Both
// line builders start from this shared head and add their own keys, which keep their insertion
// order. The track functions pass the line to track_line, which stores it before it starts the
// sender. The remaining helpers work out figures for an event, such as a phase's duration, the
// stage that failed and the transfer rate.
Ordered head_json(const TelemetryEvent& head) {
  Ordered out = Ordered::object();
  out["event"] = head.event;
  out["job_id"] = head.job_id;
  out["app_version"] = head.app_version;
  out["os"] = head.os;
  out["arch"] = head.arch;
  out["outcome"] = head.outcome;
  out["duration_ms"] = head.duration_ms;
  if (head.error) out["error"] = *head.error;
  return out;
}

// An absent value leaves its key out of the line instead of writing null.
template <typename T>
void put_optional(Ordered& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

// An indent of -1 keeps the record on one line, as the log needs. Invalid UTF-8 in a string is
// replaced, where the default handler would throw.
std::string dump(const Ordered& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void track_line(const TelemetryContext& context, const std::string& line) {
  const auto path = telemetry_log_path(context);
  // Without a log path the event is dropped and the sender is not started.
  if (!path) return;
  telemetry_append_line(*path, line);
  // Comes after the append so that the line is in the log before the sender starts. The callback
  // may be empty.
  if (context.start_sender) context.start_sender();
}

}  // namespace

// Leaves os and arch as TelemetryEvent initialises them.
TelemetryEvent new_telemetry_event(std::string_view event, std::string_view job_id,
                                   std::string_view app_version, std::string_view outcome,
                                   std::uint64_t duration_ms, std::optional<std::string> error) {
  TelemetryEvent head;
  head.event = event;
  head.job_id = job_id;
  head.app_version = app_version;
  head.outcome = outcome;
  head.duration_ms = duration_ms;
  head.error = std::move(error);
  return head;
}

// Measures from the phase's first entry to the next entry of another phase, or to `end` if none
// follows. With write at 0 s, write at 2 s and verify at 5 s, write took 5000 ms. A later return
// to the same phase is not added. Entries must be in time order.
std::optional<std::uint64_t> phase_duration_ms(const std::vector<PhaseEntry>& log, std::string_view phase,
                                               std::chrono::steady_clock::time_point end) {
  const auto first = std::find_if(log.begin(), log.end(), [&](const PhaseEntry& e) { return e.phase == phase; });
  if (first == log.end()) return std::nullopt;
  const auto next = std::find_if(first + 1, log.end(), [&](const PhaseEntry& e) { return e.phase != phase; });
  const auto stop = next == log.end() ? end : next->started;
  // A negative difference would turn into a huge unsigned number, so it counts as 0.
  if (stop <= first->started) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(stop - first->started).count());
}

// The last logged phase wins. With an empty log, a known decompression time means that step was
// over, so the failure is put at "launch".
std::string flash_failed_at(const std::vector<PhaseEntry>& log, std::optional<std::uint64_t> decompress_ms,
                            bool compressed) {
  if (!log.empty()) return log.back().phase;
  if (decompress_ms) return "launch";
  return compressed ? "decompress" : "prepare";
}

// Uses decimal megabytes: 50000000 bytes in 2000 ms is 50 / 2 = 25. Zero time gives no rate, which
// avoids dividing by zero.
std::optional<double> megabytes_per_second(std::uint64_t bytes, std::uint64_t milliseconds) {
  if (milliseconds == 0) return std::nullopt;
  return (static_cast<double>(bytes) / 1000000.0) / (static_cast<double>(milliseconds) / 1000.0);
}

// The JSON writer keeps a whole number recognisable as a float: 25 becomes "25.0".
std::string format_float(double value) { return nlohmann::json(value).dump(); }

std::string flash_event_line(const FlashEvent& e) {
  Ordered out = head_json(e.head);
  out["wifi"] = e.wifi;
  out["hostname"] = e.hostname;
  out["remote"] = e.remote;
  out["ssh"] = e.ssh;
  out["encryption"] = e.encryption;
  out["init_format"] = e.init_format;
  out["image_bytes"] = e.image_bytes;
  out["compressed"] = e.compressed;
  out["verified"] = e.verified;
  put_optional(out, "failed_at", e.failed_at);
  put_optional(out, "decompress_ms", e.decompress_ms);
  put_optional(out, "write_ms", e.write_ms);
  put_optional(out, "verify_ms", e.verify_ms);
  put_optional(out, "customize_ms", e.customize_ms);
  put_optional(out, "write_mbps", e.write_mbps);
  put_optional(out, "diag", e.diag);
  return dump(out);
}

std::string download_event_line(const DownloadEvent& e) {
  Ordered out = head_json(e.head);
  out["bytes"] = e.bytes;
  out["cached"] = e.cached;
  put_optional(out, "mbps", e.mbps);
  out["retries"] = e.retries;
  out["restarts"] = e.restarts;
  out["resumed_bytes"] = e.resumed_bytes;
  return dump(out);
}

void track_flash_event(const TelemetryContext& context, const FlashEvent& event) {
  track_line(context, flash_event_line(event));
}

void track_download_event(const TelemetryContext& context, const DownloadEvent& event) {
  track_line(context, download_event_line(event));
}

void track_flash_event(const platform::webview::AppHandle& app, const FlashEvent& event) {
  track_flash_event(telemetry_context(app), event);
}

void track_download_event(const platform::webview::AppHandle& app, const DownloadEvent& event) {
  track_download_event(telemetry_context(app), event);
}

}  // namespace velmora_flasher::telemetry
