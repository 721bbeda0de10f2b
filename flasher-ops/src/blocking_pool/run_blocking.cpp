// Where blocking work runs. The library's own pool exists only until the application installs
// its run time's blocking pool.
#include "flasher_ops/blocking_pool/run_blocking.hpp"

#include <mutex>

#include <asio/thread_pool.hpp>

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

asio::thread_pool& own_pool() {
  static asio::thread_pool pool(4);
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
