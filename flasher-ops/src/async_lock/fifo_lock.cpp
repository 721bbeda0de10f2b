// A released lock goes straight to the first queued waiter, which is woken through a
// thread-safe channel (a waiter may queue on one thread and be released from another); only
// when nobody queues does the lock fall free.
#include "flasher_ops/async_lock/fifo_lock.hpp"

#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace flasher_ops::async_lock {

using WakeChannel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

// A queued waiter as the lock sees it. The wake channel belongs to the waiting coroutine: it
// must be destroyed while the waiter's run time still exists, and the releasing side may run
// on another thread, even another run time, so it reaches the channel only through a weak
// reference and only while the waiter's work guard still keeps that run time alive.
struct FifoLock::Waiter {
  Waiter(const std::shared_ptr<WakeChannel>& channel, const asio::any_io_executor& executor)
      : wake(channel), guard(asio::make_work_guard(executor)) {}
  std::weak_ptr<WakeChannel> wake;
  asio::executor_work_guard<asio::any_io_executor> guard;
};

FifoLockGuard& FifoLockGuard::operator=(FifoLockGuard&& other) noexcept {
  if (this != &other) {
    if (lock_ != nullptr) lock_->release();
    lock_ = other.lock_;
    other.lock_ = nullptr;
  }
  return *this;
}

FifoLockGuard::~FifoLockGuard() {
  if (lock_ != nullptr) lock_->release();
}

FifoLock::FifoLock() = default;
FifoLock::~FifoLock() = default;

std::optional<FifoLockGuard> FifoLock::try_lock() {
  std::lock_guard guard(mutex_);
  if (held_ || !waiters_.empty()) return std::nullopt;
  held_ = true;
  return FifoLockGuard(this);
}

asio::awaitable<FifoLockGuard> FifoLock::lock() {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<WakeChannel> wake;
  {
    std::lock_guard guard(mutex_);
    if (!held_ && waiters_.empty()) {
      held_ = true;
      co_return FifoLockGuard(this);
    }
    wake = std::make_shared<WakeChannel>(executor, 1);
    waiters_.push_back(std::make_unique<Waiter>(wake, executor));
  }
  // release() hands the lock over (held_ stays true) before it wakes the waiter. Named locals
  // only around co_await: g++ 12 destroys some temporaries twice.
  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  auto woken = wake->async_receive(token);
  co_await std::move(woken);
  co_return FifoLockGuard(this);
}

void FifoLock::release() {
  for (;;) {
    std::unique_ptr<Waiter> next;
    {
      std::lock_guard guard(mutex_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    bool handed_over = false;
    if (auto channel = next->wake.lock()) handed_over = channel->try_send(asio::error_code{}, 1);
    // The guard goes last: until then the waiter's run time exists, also for a channel that
    // the line above happened to hold last.
    next->guard.reset();
    // A waiter whose coroutine is gone (its run time was destroyed while it queued) cannot
    // take the lock; the next one gets it rather than nobody ever again.
    if (handed_over) return;
  }
}

}  // namespace flasher_ops::async_lock
