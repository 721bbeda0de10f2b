// The one-permit gate. A returned permit goes straight to the first queued waiter, which is
// woken through a thread-safe channel (a waiter may queue on one thread and be released from
// another); only when nobody queues does the gate fall free for the next poll.
#include "flasher_ops/flash/preparation_gate.hpp"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace flasher_ops::flash {

struct PreparationGate::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : wake(executor, 1) {}
  asio::experimental::concurrent_channel<void(asio::error_code, int)> wake;
};

PreparationPermit& PreparationPermit::operator=(PreparationPermit&& other) noexcept {
  if (this != &other) {
    if (gate_ != nullptr) gate_->release();
    gate_ = other.gate_;
    other.gate_ = nullptr;
  }
  return *this;
}

PreparationPermit::~PreparationPermit() {
  if (gate_ != nullptr) gate_->release();
}

PreparationGate::PreparationGate() = default;
PreparationGate::~PreparationGate() = default;

PreparationGate& PreparationGate::process() {
  static PreparationGate gate;
  return gate;
}

std::optional<PreparationPermit> PreparationGate::try_acquire() {
  std::lock_guard guard(lock_);
  if (held_ || !waiters_.empty()) return std::nullopt;
  held_ = true;
  return PreparationPermit(this);
}

asio::awaitable<PreparationPermit> PreparationGate::wait() {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard guard(lock_);
    if (!held_ && waiters_.empty()) {
      held_ = true;
      co_return PreparationPermit(this);
    }
    waiter = std::make_shared<Waiter>(executor);
    waiters_.push_back(waiter);
  }
  // release() hands the permit over (held_ stays true) before it wakes the waiter.
  co_await waiter->wake.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  co_return PreparationPermit(this);
}

void PreparationGate::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard guard(lock_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->wake.try_send(asio::error_code{}, 1);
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
