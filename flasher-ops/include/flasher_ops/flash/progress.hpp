// Progress of a flash job: the payload of "flasher:flash-progress", the events the job's workers
// hand to its sink, and the phase log that keeps the helper's phases and diagnostic lines for
// the job's telemetry.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform_core/result.hpp"

namespace flasher_ops::flash {

inline constexpr std::string_view flash_progress_event = "flasher:flash-progress";

enum class FlashPhase { Decompressing, Writing, Verifying, Customizing };

// "decompressing", "writing", "verifying", "customizing"
std::string_view phase_name(FlashPhase phase);

struct FlashProgressPayload {
  FlashPhase phase = FlashPhase::Decompressing;
  std::uint64_t bytes_processed = 0;
  std::uint64_t total_bytes = 0;  // 0 while the total is open
  double percent = 0.0;           // a value that is not finite is written as null
  std::uint64_t speed_bps = 0;
};

// {"phase", "bytes_processed", "total_bytes", "percent", "speed_bps"}, in that order.
nlohmann::ordered_json to_json(const FlashProgressPayload& payload);

// A phase the helper entered ("device", "write", "verify", "customize").
struct PhaseEvent {
  std::string name;
};

// One diagnostic line from the helper.
struct DiagEvent {
  std::string text;
};

using FlashProgress = std::variant<FlashProgressPayload, PhaseEvent, DiagEvent>;

struct PhaseMark {
  std::string name;
  std::chrono::steady_clock::time_point at;
};

// One per job, shared by the job and its sink. A failure inside its lock leaves it poisoned:
// later marks and lines are dropped and reading it fails with "phase log poisoned".
class PhaseLog {
 public:
  struct Contents {
    std::vector<PhaseMark> marks;
    std::vector<std::string> diag;
  };

  // Appends a mark unless the last one has the same name.
  void mark(std::string_view name);
  void add_diag(std::string text);
  platform::Result<Contents> read() const;
  // What a failure inside the lock leaves behind.
  void poison();

 private:
  mutable std::mutex lock_;
  bool poisoned_ = false;
  Contents contents_;
};

// How the sink reaches the window layer: emits an event to every webview. Failures are the
// emitter's to drop.
using EventEmitter = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// The job's progress sink, shared by all its workers and callable from any thread.
class ProgressSink {
 public:
  ProgressSink(EventEmitter emitter, std::shared_ptr<PhaseLog> log);

  // Progress goes to the window; phases and diagnostic lines go to the log. Never fails.
  void emit(const FlashProgress& event) const;

  const std::shared_ptr<PhaseLog>& log() const { return log_; }

  // A sink that drops every event (prepare_image reports no progress).
  static std::shared_ptr<ProgressSink> discarding();

 private:
  EventEmitter emitter_;
  std::shared_ptr<PhaseLog> log_;
};

using SharedSink = std::shared_ptr<const ProgressSink>;

}  // namespace flasher_ops::flash
