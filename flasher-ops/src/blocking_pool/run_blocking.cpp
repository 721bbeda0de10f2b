// Where blocking work runs. The library's own pool exists only until the application installs
// its run time's blocking pool.
#include "flasher_ops/blocking_pool/run_blocking.hpp"

#include <mutex>

#include <asio/thread_pool.hpp>

#include "platform_core/blocking_threads.hpp"

namespace flasher_ops::blocking_pool {
namespace {

std::mutex& dispatcher_lock() {
  static std::mutex lock;
  return lock;
}

BlockingDispatcher& installed() {
  static BlockingDispatcher dispatcher;
  return dispatcher;
}

// As many threads as the application's own blocking pool, so that tools and tests decode as
// many xz blocks at once as the application does.
asio::thread_pool& own_pool() {
  static asio::thread_pool pool(platform::blocking_pool_threads());
  return pool;
}

}  // namespace

void set_blocking_dispatcher(BlockingDispatcher dispatcher) {
  std::lock_guard guard(dispatcher_lock());
  installed() = std::move(dispatcher);
}

void dispatch_blocking(std::function<void()> work) {
  BlockingDispatcher dispatcher;
  {
    std::lock_guard guard(dispatcher_lock());
    dispatcher = installed();
  }
  if (dispatcher) {
    dispatcher(std::move(work));
  } else {
    asio::post(own_pool(), std::move(work));
  }
}

}  // namespace flasher_ops::blocking_pool
