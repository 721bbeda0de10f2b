// The flash job's telemetry event: outcome, durations of the helper's phases and the figures
// of the image.
#include "flasher/flash_event.hpp"

namespace velmora_flasher::flasher {

// Turns the record a flash job leaves behind into one telemetry event. The job's result and cancel
// flag give the outcome, and its phase marks are copied into the telemetry log type, from which
// the phase durations and, after a failure, the failing point are derived. Both the total and the
// phase durations are measured against the same `now`.
telemetry::FlashEvent flash_event(const flasher_ops::flash::FlashJobRecord& record, std::string_view app_version,
                                  std::chrono::steady_clock::time_point now) {
  const bool success = record.result.has_value();
  // The cancel flag counts only without a result: a job that finished although cancellation was
  // requested is still a success.
  std::string outcome = success ? "success" : (record.cancelled ? "cancelled" : "failed");
  // The count is cast to unsigned, so a `now` before the start would wrap to a huge duration; it
  // gives 0 instead.
  std::uint64_t duration = now < record.started
                               ? 0
                               : static_cast<std::uint64_t>(
                                     std::chrono::duration_cast<std::chrono::milliseconds>(now - record.started).count());
  std::optional<std::string> error;
  if (!success) error = record.result.error();

  telemetry::FlashEvent event;
  event.head = telemetry::new_telemetry_event("flash", record.job_id, app_version, outcome, duration, error);
  event.wifi = record.summary.wifi;
  event.hostname = record.summary.hostname;
  event.remote = record.summary.remote;
  event.ssh = record.summary.ssh;
  event.encryption = record.summary.encryption;
  event.init_format = record.summary.init_format;
  event.image_bytes = record.timing.image_bytes;
  event.compressed = record.timing.compressed;
  event.decompress_ms = record.timing.decompress_ms;

  std::vector<telemetry::PhaseEntry> log;
  for (const auto& mark : record.log.marks) log.push_back({mark.name, mark.at});
  event.verified = std::any_of(log.begin(), log.end(), [](const auto& e) { return e.phase == "verify"; });
  event.write_ms = telemetry::phase_duration_ms(log, "write", now);
  event.verify_ms = telemetry::phase_duration_ms(log, "verify", now);
  event.customize_ms = telemetry::phase_duration_ms(log, "customize", now);
  // Skips the rate when the duration is absent or 0, which would divide by zero. Decimal megabytes
  // per second: 3,000,000,000 bytes in 60,000 ms is 3000 / 60 = 50.
  if (event.write_ms && *event.write_ms != 0) {
    event.write_mbps = (static_cast<double>(event.image_bytes) / 1e6) / (static_cast<double>(*event.write_ms) / 1e3);
  }
  if (!success) {
    event.failed_at = telemetry::flash_failed_at(log, record.timing.decompress_ms, record.timing.compressed);
    if (!record.log.diag.empty()) event.diag = record.log.diag;
  }
  return event;
}

}  // namespace velmora_flasher::flasher
