// The FIFO lock across threads and run times: the order of waiters, and a waiter on a run time
// of its own that is released from another thread and whose run time is gone right after.
#include "flasher_ops/async_lock/fifo_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace {

using flasher_ops::async_lock::FifoLock;
using flasher_ops::async_lock::FifoLockGuard;

asio::awaitable<void> take_and_note(FifoLock& lock, std::vector<int>& order, int who) {
  auto taking = lock.lock();
  auto held = co_await std::move(taking);
  order.push_back(who);
}

TEST(FifoLock, WaitersTakeTheLockInTheOrderTheyAsked) {
  FifoLock lock;
  auto first = lock.try_lock();
  ASSERT_TRUE(first);
  asio::io_context context;
  std::vector<int> order;
  for (int who = 0; who < 4; ++who) asio::co_spawn(context, take_and_note(lock, order, who), asio::detached);
  context.poll();
  EXPECT_FALSE(lock.try_lock()) << "a free lock with waiters queued";
  *first = FifoLockGuard();
  context.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(lock.try_lock());
}

asio::awaitable<bool> take(FifoLock& lock) {
  auto taking = lock.lock();
  auto held = co_await std::move(taking);
  co_return held.held();
}

// Released from another thread, a waiter on a run time of its own gets the lock, and that run
// time can be destroyed as soon as it has: the releasing side is done with its channel by then.
TEST(FifoLock, AWaiterOnAnotherRunTimeOutlivesNothingOfIt) {
  for (int round = 0; round < 300; ++round) {
    FifoLock lock;
    auto holder = lock.try_lock();
    ASSERT_TRUE(holder);
    std::future<bool> taken;
    {
      auto context = std::make_unique<asio::io_context>();
      taken = asio::co_spawn(*context, take(lock), asio::use_future);
      context->poll();
      std::thread releaser([&] { *holder = FifoLockGuard(); });
      context->run();
      context.reset();
      releaser.join();
    }
    EXPECT_TRUE(taken.get());
  }
}

// A waiter whose run time is destroyed keeps nothing of it in the lock, and the lock goes on to
// the next waiter: also when it had just been handed to the waiter that is gone.
TEST(FifoLock, AWaiterWhoseRunTimeEndsLeavesNothingBehindAndTheLockGoesOn) {
  const struct {
    const char* when;
    bool handed_first;
  } rows[] = {{"gone while it queued", false}, {"gone once the lock was handed to it", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.when);
    FifoLock lock;
    auto holder = lock.try_lock();
    ASSERT_TRUE(holder);
    asio::io_context later;
    std::future<bool> second;
    {
      asio::io_context first;
      asio::co_spawn(first, take(lock), asio::detached);
      first.poll();
      second = asio::co_spawn(later, take(lock), asio::use_future);
      later.poll();
      if (row.handed_first) *holder = FifoLockGuard();
    }
    if (!row.handed_first) *holder = FifoLockGuard();
    later.run_for(std::chrono::seconds(10));
    ASSERT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "nobody got the lock";
    EXPECT_TRUE(second.get());
    EXPECT_TRUE(lock.try_lock()) << "the lock stayed held";
  }
}

}  // namespace
