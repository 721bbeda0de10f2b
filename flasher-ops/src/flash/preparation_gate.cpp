// The one-permit gate: a FIFO lock, so a returned permit goes straight to the first queued
// waiter, and the gate falls free for the next poll only when nobody queues.
#include "flasher_ops/flash/preparation_gate.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace flasher_ops::flash {

PreparationGate& PreparationGate::process() {
  static PreparationGate gate;
  return gate;
}

asio::awaitable<platform::Result<PreparationPermit>> acquire_preparation_gate(
    CancelFlag cancel, PreparationGate& gate, std::chrono::milliseconds poll) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    if (auto permit = gate.try_acquire()) co_return std::move(*permit);
    if (cancel && cancel->load()) co_return platform::fail("Flash cancelled");
    timer.expires_after(poll);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

}  // namespace flasher_ops::flash
