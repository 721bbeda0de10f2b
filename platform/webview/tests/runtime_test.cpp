// The shared task run time: long work that takes every core must not hold up short blocking
// work queued behind it, and a handler that throws costs neither the process nor a worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <asio/post.hpp>

#include "platform_webview/runtime.hpp"
#include "../src/runtime_control.hpp"

namespace platform::webview {
namespace {

using namespace std::chrono_literals;

struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  unsigned started = 0;
  bool open = false;

  void let_go() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
};

// Starts `count` tasks through `start`, each of which waits at the gate until it is let go;
// true once all of them are waiting there at the same time.
template <typename Start>
bool park_at(const std::shared_ptr<Gate>& gate, unsigned count, Start start) {
  for (unsigned i = 0; i < count; ++i) {
    start([gate] {
      std::unique_lock lock(gate->mutex);
      ++gate->started;
      gate->changed.notify_all();
      gate->changed.wait(lock, [&] { return gate->open; });
    });
  }
  std::unique_lock lock(gate->mutex);
  return gate->changed.wait_for(lock, 10s, [&] { return gate->started == count; });
}

TEST(BlockingPool, ShortWorkStartsWhileLongWorkTakesEveryCore) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  auto gate = std::make_shared<Gate>();
  const bool all_started = park_at(gate, cores, [](auto task) { spawn_blocking(std::move(task)); });
  auto ran = std::make_shared<std::promise<void>>();
  auto short_work = ran->get_future();
  spawn_blocking([ran] { ran->set_value(); });
  const bool short_ran = short_work.wait_for(10s) == std::future_status::ready;
  gate->let_go();
  EXPECT_TRUE(all_started) << "one blocking task per core runs at once";
  EXPECT_TRUE(short_ran) << "short work waited for the long work to end";
  EXPECT_TRUE(detail::stop_runtime(5s));
}

// A completion handler that throws on a worker ends that handler only: every worker keeps
// serving, so work posted afterwards runs on all of them at once.
TEST(AsyncWorkers, AHandlerThatThrowsLeavesTheProcessAndEveryWorkerRunning) {
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < 2 * workers; ++i) {
    asio::post(executor(), [] { throw std::runtime_error("cancel: Bad file descriptor"); });
  }
  asio::post(executor(), [] { throw 42; });
  auto gate = std::make_shared<Gate>();
  const bool all_started = park_at(gate, workers, [](auto task) { spawn(std::move(task)); });
  gate->let_go();
  EXPECT_TRUE(all_started) << "a worker was lost to a throwing handler";
  EXPECT_TRUE(detail::stop_runtime(5s));
}

}  // namespace
}  // namespace platform::webview
