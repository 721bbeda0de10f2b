// The structured events a flash or download job records when it ends, whatever its outcome.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/telemetry_context.hpp"

namespace platform::webview {
class AppHandle;
}

namespace velmora_flasher::telemetry {

// The common head of a job event; written first, in this order.
struct TelemetryEvent {
  std::string event;  // "flash" or "download"
  std::string job_id;
  std::string app_version;
  std::string os = "linux";
  std::string arch = "x86_64";
  std::string outcome;  // "success", "failed" or "cancelled"
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error;  // left out when absent
};

TelemetryEvent new_telemetry_event(std::string_view event, std::string_view job_id,
                                   std::string_view app_version, std::string_view outcome,
                                   std::uint64_t duration_ms, std::optional<std::string> error);

struct FlashEvent {
  TelemetryEvent head;
  bool wifi = false;
  bool hostname = false;
  std::string remote;
  std::string ssh;
  bool encryption = false;
  std::string init_format;
  std::uint64_t image_bytes = 0;
  bool compressed = false;
  bool verified = false;
  std::optional<std::string> failed_at;
  std::optional<std::uint64_t> decompress_ms;
  std::optional<std::uint64_t> write_ms;
  std::optional<std::uint64_t> verify_ms;
  std::optional<std::uint64_t> customize_ms;
  std::optional<double> write_mbps;
  std::optional<std::vector<std::string>> diag;
};

struct DownloadEvent {
  TelemetryEvent head;
  std::uint64_t bytes = 0;
  bool cached = false;
  std::optional<double> mbps;
  std::uint64_t retries = 0;
  std::uint64_t restarts = 0;
  std::uint64_t resumed_bytes = 0;
};

// One entry of a flash job's phase log.
struct PhaseEntry {
  std::string phase;
  std::chrono::steady_clock::time_point started;
};

// From the first entry named `phase` to the first later entry with another name (or `end`);
// absent when the phase never began; 0 when the end is not after the start.
std::optional<std::uint64_t> phase_duration_ms(const std::vector<PhaseEntry>& log, std::string_view phase,
                                               std::chrono::steady_clock::time_point end);

// The phase an unsuccessful flash stopped in.
std::string flash_failed_at(const std::vector<PhaseEntry>& log, std::optional<std::uint64_t> decompress_ms,
                            bool compressed);

// Megabytes (10^6 bytes) per second; absent for a zero duration.
std::optional<double> megabytes_per_second(std::uint64_t bytes, std::uint64_t milliseconds);

// Compact JSON: the head's keys, then the record's own, optional ones only when present.
std::string flash_event_line(const FlashEvent& event);
std::string download_event_line(const DownloadEvent& event);

// Shortest text that reads back as the same double; a whole number keeps ".0".
std::string format_float(double value);

// Append to the log, then start a sender run; silent.
void track_flash_event(const TelemetryContext& context, const FlashEvent& event);
void track_download_event(const TelemetryContext& context, const DownloadEvent& event);
void track_flash_event(const platform::webview::AppHandle& app, const FlashEvent& event);
void track_download_event(const platform::webview::AppHandle& app, const DownloadEvent& event);

}  // namespace velmora_flasher::telemetry
