// The shared cancel flags and cancel_flash.
#include "flasher_ops/flash/flasher_state.hpp"

namespace flasher_ops::flash {

FlasherState new_flasher_state() { return FlasherState{}; }

void cancel_flash(const FlasherState& state) {
  state.cancel_job->exchange(true);
  state.cancel_worker->exchange(true);
}

CancelFlag never_cancelled() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace flasher_ops::flash
