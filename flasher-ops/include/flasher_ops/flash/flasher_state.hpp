// The cancel flags shared by every flash job and download of the process. cancel_worker stops
// the workers (gate wait, decompression, download); cancel_job is read once at a job's end to
// record "cancelled".
#pragma once

#include <atomic>
#include <memory>

namespace flasher_ops::flash {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct FlasherState {
  CancelFlag cancel_worker = std::make_shared<std::atomic<bool>>(false);
  CancelFlag cancel_job = std::make_shared<std::atomic<bool>>(false);

  // Every flash job and download clears both flags when it starts, cancel_job first: the
  // mirror of cancel_flash, so cancel_job is never seen clear while cancel_worker is still set
  // from a cancel the new job must not report as its own.
  void reset() const {
    cancel_job->exchange(false);
    cancel_worker->exchange(false);
  }
};

FlasherState new_flasher_state();

// The body of the cancel_flash command: cancel_job first, so that a job whose worker saw the
// cancel always finds cancel_job set when it classifies its outcome. Waits for nothing.
void cancel_flash(const FlasherState& state);

// A flag that nobody sets, for work that cannot be cancelled.
CancelFlag never_cancelled();

}  // namespace flasher_ops::flash
