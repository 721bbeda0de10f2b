// Waking a coroutine from work it handed to another thread (the blocking pool, a GUI callback,
// a thread of its own, a lock released elsewhere).
//
// The rule every hand-off in this tree follows: the other thread never holds the last
// reference to anything of the run time (executor, strand, channel, work guard, handler). The
// awaiting coroutine owns all of them in its frame and releases the run time last; the other
// thread gets only plain memory (its inputs, a result slot) and a WakeLink, through which it
// reaches the frame under a lock, and which the frame clears before it goes. So whichever side
// ends first, and also when the run time is destroyed while the coroutine still waits, nothing
// of the run time is touched, copied or destroyed on the other thread once it may be gone.
//
// Use: a `Wake wake(executor);` local in the coroutine; give `wake.link()` to the other side,
// which calls `link->wake()` once its results are in place; await `wake.wait()` (bound to a
// named local first: g++ 12 destroys some temporaries of co_await expressions twice).
#pragma once

#include <memory>
#include <mutex>
#include <tuple>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace flasher_ops::handoff {

class Wake;

// What the other thread holds: plain memory, safe to keep and destroy anywhere, at any time.
class WakeLink {
 public:
  // Wakes the waiting coroutine, once; later calls do nothing. False when the coroutine's frame
  // is gone (or was woken already): then nobody will read what the caller left for it.
  bool wake();
  // Whether wake() reached the frame; final once the frame is gone.
  bool woken();

 private:
  friend class Wake;
  std::mutex lock_;
  Wake* wake_ = nullptr;
  bool woken_ = false;
};

// Lives in the awaiting coroutine's frame, never moved, and belongs to its run time.
class Wake {
 public:
  explicit Wake(const asio::any_io_executor& executor);
  // Takes the frame out of the link under its lock before the channel and the guard go.
  ~Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  std::shared_ptr<WakeLink> link() const { return link_; }

  // Completes once the link's wake() has been called; resumes on the frame's executor.
  auto wait() { return channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable)); }

 private:
  friend class WakeLink;
  asio::experimental::concurrent_channel<void(asio::error_code, int)> channel_;
  // Keeps the run time's workers running while the coroutine waits on the other thread.
  asio::executor_work_guard<asio::any_io_executor> guard_;
  std::shared_ptr<WakeLink> link_;
};

inline Wake::Wake(const asio::any_io_executor& executor)
    : channel_(executor, 1), guard_(asio::make_work_guard(executor)), link_(std::make_shared<WakeLink>()) {
  link_->wake_ = this;
}

inline Wake::~Wake() {
  std::lock_guard hold(link_->lock_);
  link_->wake_ = nullptr;
}

inline bool WakeLink::wake() {
  std::lock_guard hold(lock_);
  if (wake_ == nullptr) return false;
  // The channel posts the coroutine's resumption (never runs it here), so holding the lock
  // across the send cannot deadlock against the frame.
  woken_ = wake_->channel_.try_send(asio::error_code{}, 0);
  wake_ = nullptr;
  return woken_;
}

inline bool WakeLink::woken() {
  std::lock_guard hold(lock_);
  return woken_;
}

}  // namespace flasher_ops::handoff
