// A released lock goes straight to the first queued waiter, which is woken through its frame's
// wake link (a waiter may queue on one thread and be released from another, see
// handoff/wake.hpp); only when nobody queues does the lock fall free.
#include "flasher_ops/async_lock/fifo_lock.hpp"

#include <algorithm>

#include <asio/this_coro.hpp>

#include "flasher_ops/handoff/wake.hpp"

namespace flasher_ops::async_lock {

// A queued waiter as the lock sees it: plain memory. Everything of the waiter's run time stays
// in its coroutine's frame, which the releasing side reaches only through the link.
struct FifoLock::Waiter {
  std::shared_ptr<handoff::WakeLink> link;
};

// The waiting frame's side of its place in the queue. When the frame goes without having taken
// the lock (its run time was destroyed while it queued), it leaves the queue, or, when the
// lock had just been handed to it, hands it on: the lock never stays held by nobody.
class FifoLock::Claim {
 public:
  explicit Claim(FifoLock& lock) : lock_(lock) {}
  ~Claim() {
    if (claimed || !waiter) return;
    bool handed_over = false;
    {
      std::lock_guard guard(lock_.mutex_);
      auto queued = std::find(lock_.waiters_.begin(), lock_.waiters_.end(), waiter);
      if (queued != lock_.waiters_.end()) {
        lock_.waiters_.erase(queued);
        return;
      }
      // Out of the queue: the releasing side decided, and the frame's wake is already gone, so
      // this answer is final.
      handed_over = waiter->link->woken();
    }
    if (handed_over) lock_.release();
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  std::shared_ptr<Waiter> waiter;
  bool claimed = false;

 private:
  FifoLock& lock_;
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
  // The claim is declared before the wake, so that it goes after it (see Claim).
  Claim claim(*this);
  handoff::Wake wake(executor);
  {
    std::lock_guard guard(mutex_);
    if (!held_ && waiters_.empty()) {
      held_ = true;
      claim.claimed = true;
      FifoLockGuard taken(this);
      co_return std::move(taken);
    }
    claim.waiter = std::make_shared<Waiter>(Waiter{wake.link()});
    waiters_.push_back(claim.waiter);
  }
  // release() hands the lock over (held_ stays true) before it wakes the waiter. Named locals
  // only around co_await: g++ 12 destroys some temporaries twice.
  auto woken = wake.wait();
  co_await std::move(woken);
  claim.claimed = true;
  FifoLockGuard taken(this);
  co_return std::move(taken);
}

void FifoLock::release() {
  for (;;) {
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
    // A waiter whose frame is gone cannot take the lock; the next one gets it rather than
    // nobody ever again.
    if (next->link->wake()) return;
  }
}

}  // namespace flasher_ops::async_lock
