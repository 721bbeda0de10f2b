// An asynchronous lock that coroutines take in the order they asked for it. A waiter holds no
// thread while it waits: it is resumed on its own executor when the lock is handed to it.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

namespace flasher_ops::async_lock {

class FifoLock;

// Holding it is holding the lock; dropping it releases the lock.
class FifoLockGuard {
 public:
  FifoLockGuard() = default;
  FifoLockGuard(FifoLockGuard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
  FifoLockGuard& operator=(FifoLockGuard&& other) noexcept;
  ~FifoLockGuard();
  bool held() const { return lock_ != nullptr; }

 private:
  friend class FifoLock;
  explicit FifoLockGuard(FifoLock* lock) : lock_(lock) {}
  FifoLock* lock_ = nullptr;
};

class FifoLock {
 public:
  FifoLock();
  ~FifoLock();
  FifoLock(const FifoLock&) = delete;
  FifoLock& operator=(const FifoLock&) = delete;

  // The lock when it is free and nobody queues for it.
  std::optional<FifoLockGuard> try_lock();
  // Queues for the lock without a time limit.
  asio::awaitable<FifoLockGuard> lock();

  struct Waiter;
  class Claim;

 private:
  friend class FifoLockGuard;
  void release();

  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace flasher_ops::async_lock
