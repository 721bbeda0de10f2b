// The shared task run time's blocking pool: long work that takes every core must not hold up
// short blocking work queued behind it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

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
};

TEST(BlockingPool, ShortWorkStartsWhileLongWorkTakesEveryCore) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  auto gate = std::make_shared<Gate>();
  auto open_gate = [gate] {
    {
      std::lock_guard lock(gate->mutex);
      gate->open = true;
    }
    gate->changed.notify_all();
  };
  for (unsigned i = 0; i < cores; ++i) {
    spawn_blocking([gate] {
      std::unique_lock lock(gate->mutex);
      ++gate->started;
      gate->changed.notify_all();
      gate->changed.wait(lock, [&] { return gate->open; });
    });
  }
  bool all_started = false;
  {
    std::unique_lock lock(gate->mutex);
    all_started = gate->changed.wait_for(lock, 10s, [&] { return gate->started == cores; });
  }
  auto ran = std::make_shared<std::promise<void>>();
  auto short_work = ran->get_future();
  spawn_blocking([ran] { ran->set_value(); });
  const bool short_ran = short_work.wait_for(10s) == std::future_status::ready;
  open_gate();
  EXPECT_TRUE(all_started) << "one blocking task per core runs at once";
  EXPECT_TRUE(short_ran) << "short work waited for the long work to end";
  EXPECT_TRUE(detail::stop_runtime(5s));
}

}  // namespace
}  // namespace platform::webview
