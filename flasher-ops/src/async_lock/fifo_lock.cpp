// A released lock goes straight to the first queued waiter, which is woken through a
// thread-safe channel (a waiter may queue on one thread and be released from another); only
// when nobody queues does the lock fall free.
#include "flasher_ops/async_lock/fifo_lock.hpp"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace flasher_ops::async_lock {

struct FifoLock::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : wake(executor, 1) {}
  asio::experimental::concurrent_channel<void(asio::error_code, int)> wake;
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
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard guard(mutex_);
    if (!held_ && waiters_.empty()) {
      held_ = true;
      co_return FifoLockGuard(this);
    }
    waiter = std::make_shared<Waiter>(executor);
    waiters_.push_back(waiter);
  }
  // release() hands the lock over (held_ stays true) before it wakes the waiter.
  co_await waiter->wake.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  co_return FifoLockGuard(this);
}

void FifoLock::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard guard(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->wake.try_send(asio::error_code{}, 1);
}

}  // namespace flasher_ops::async_lock
