// The progress sink and the phase log. The log's critical sections hold one comparison and
// one append and do no I/O, so workers on other threads are never held up by it.
#include "flasher_ops/flash/progress.hpp"

#include <cmath>

namespace flasher_ops::flash {

// Routes flash events by type: progress payloads become JSON for the emitter, while phase and
// diagnostic events go into a PhaseLog held by shared pointer. One mutex guards the log's contents
// together with its poisoned flag. Once an append throws or poison() is called, later entries are
// dropped and read() fails, since nothing here clears the flag.
std::string_view phase_name(FlashPhase phase) {
  switch (phase) {
    case FlashPhase::Decompressing: return "decompressing";
    case FlashPhase::Writing: return "writing";
    case FlashPhase::Verifying: return "verifying";
    case FlashPhase::Customizing: return "customizing";
  }
  return "decompressing";
}

nlohmann::ordered_json to_json(const FlashProgressPayload& payload) {
  nlohmann::ordered_json json;
  json["phase"] = phase_name(payload.phase);
  json["bytes_processed"] = payload.bytes_processed;
  json["total_bytes"] = payload.total_bytes;
  // JSON has no NaN or infinity, so such a percent goes out as an explicit null and the key stays
  // present.
  if (std::isfinite(payload.percent)) {
    json["percent"] = payload.percent;
  } else {
    json["percent"] = nullptr;
  }
  json["speed_bps"] = payload.speed_bps;
  return json;
}

void PhaseLog::mark(std::string_view name) {
  std::lock_guard guard(lock_);
  if (poisoned_) return;
  try {
    // Only the last mark is compared, so a repeated name keeps the time it first appeared: write,
    // write, verify, write leaves three marks.
    if (!contents_.marks.empty() && contents_.marks.back().name == name) return;
    contents_.marks.push_back({std::string(name), std::chrono::steady_clock::now()});
  } catch (...) {
    poisoned_ = true;
  }
}

void PhaseLog::add_diag(std::string text) {
  std::lock_guard guard(lock_);
  if (poisoned_) return;
  try {
    contents_.diag.push_back(std::move(text));
  } catch (...) {
    poisoned_ = true;
  }
}

platform::Result<PhaseLog::Contents> PhaseLog::read() const {
  std::lock_guard guard(lock_);
  if (poisoned_) return platform::fail("phase log poisoned");
  // The copy is made under the lock, so the caller holds a snapshot that later marks do not
  // change.
  return contents_;
}

void PhaseLog::poison() {
  std::lock_guard guard(lock_);
  poisoned_ = true;
}

// A null log is replaced by a new one, which lets emit() use log_ without a check; an empty
// emitter is kept and tested there.
ProgressSink::ProgressSink(EventEmitter emitter, std::shared_ptr<PhaseLog> log)
    : emitter_(std::move(emitter)), log_(log ? std::move(log) : std::make_shared<PhaseLog>()) {}

void ProgressSink::emit(const FlashProgress& event) const {
  if (const auto* progress = std::get_if<FlashProgressPayload>(&event)) {
    if (!emitter_) return;
    try {
      emitter_(flash_progress_event, to_json(*progress));
    } catch (...) {
      // The window may be gone; the worker is not told.
    }
  } else if (const auto* phase = std::get_if<PhaseEvent>(&event)) {
    log_->mark(phase->name);
  } else if (const auto* diag = std::get_if<DiagEvent>(&event)) {
    log_->add_diag(diag->text);
  }
}

std::shared_ptr<ProgressSink> ProgressSink::discarding() {
  return std::make_shared<ProgressSink>(EventEmitter{}, std::make_shared<PhaseLog>());
}

}  // namespace flasher_ops::flash
