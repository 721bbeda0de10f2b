// The process-wide gate with one permit that lets one preparation of a decompressed copy in the
// image cache run at a time. prepare_image queues for it; the flash job polls for it every
// 100 ms so that it stays cancellable. Queued waiters are served first when the permit returns.
#pragma once

#include <chrono>
#include <optional>

#include <asio/awaitable.hpp>

#include "flasher_ops/async_lock/fifo_lock.hpp"
#include "flasher_ops/flash/flasher_state.hpp"
#include "platform_core/result.hpp"

namespace flasher_ops::flash {

// Holding it is holding the permit; dropping it gives the permit back.
using PreparationPermit = async_lock::FifoLockGuard;

class PreparationGate {
 public:
  // The one gate of the process.
  static PreparationGate& process();

  // The permit when it is free and nobody queues for it.
  std::optional<PreparationPermit> try_acquire() { return lock_.try_lock(); }

  // Queues for the permit without a time limit or a cancel test.
  asio::awaitable<PreparationPermit> wait() { return lock_.lock(); }

 private:
  async_lock::FifoLock lock_;
};

inline constexpr std::chrono::milliseconds gate_poll_interval{100};

// Takes the permit by polling: tries at once (a free gate is taken even when the flag is
// already set), then fails with "Flash cancelled" once the flag is set, else sleeps `poll` on
// the run time's timer and tries again.
asio::awaitable<platform::Result<PreparationPermit>> acquire_preparation_gate(
    CancelFlag cancel, PreparationGate& gate = PreparationGate::process(),
    std::chrono::milliseconds poll = gate_poll_interval);

}  // namespace flasher_ops::flash
