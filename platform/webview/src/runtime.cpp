// The shared task run time, created on first use.
#include "platform_webview/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform_core/blocking_threads.hpp"
#include "runtime_control.hpp"

namespace platform::webview {
namespace {

void run_guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "A background task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "A background task failed with an unknown error\n");
  }
}

class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(io_)), blocking_(platform::blocking_pool_threads()) {
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      workers_.emplace_back([this] {
        run_worker();
        std::lock_guard lock(mutex_);
        ++finished_;
        done_.notify_all();
      });
    }
  }

  asio::io_context& io() { return io_; }

  // A handler that throws must end only the work it belonged to: an exception that left the
  // thread would end the process and every other command with it. run() may be entered again
  // after a handler threw; the other workers never noticed.
  void run_worker() {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "A task's completion handler failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "A task's completion handler failed with an unknown error\n");
      }
    }
  }

  // Counted from the post on, so that a task still queued at the end counts as unfinished.
  void post_blocking(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      ++blocking_running_;
    }
    asio::post(blocking_, [this, task = std::move(task)] {
      run_guarded(task);
      std::lock_guard lock(mutex_);
      --blocking_running_;
      done_.notify_all();
    });
  }

  // True when every worker and every blocking task ended within `grace`. Otherwise nothing
  // is joined: a server loop or a transfer stuck in the kernel must not keep the process
  // from ending, and the caller ends it instead.
  bool stop(std::chrono::milliseconds grace) {
    work_.reset();
    io_.stop();
    blocking_.stop();
    std::unique_lock lock(mutex_);
    bool all = done_.wait_for(lock, grace, [&] {
      return finished_ == workers_.size() && blocking_running_ == 0;
    });
    lock.unlock();
    for (auto& t : workers_) {
      if (all) t.join(); else t.detach();
    }
    workers_.clear();
    if (all) blocking_.join();
    return all;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t finished_ = 0;
  std::size_t blocking_running_ = 0;
};

struct Holder {
  std::mutex mutex;
  std::shared_ptr<Runtime> runtime;
  bool ended = false;
  // Run times whose threads did not stop: kept, never destroyed, while the process ends.
  std::vector<std::shared_ptr<Runtime>> retired;
};

Holder& holder() {
  // Never destroyed: detached workers may still look at it while the process ends.
  static Holder* h = [] {
    alignas(Holder) static unsigned char storage[sizeof(Holder)];
    return ::new (static_cast<void*>(storage)) Holder();
  }();
  return *h;
}

std::shared_ptr<Runtime> current() {
  auto& h = holder();
  std::lock_guard lock(h.mutex);
  if (h.ended) return nullptr;
  if (!h.runtime) h.runtime = std::make_shared<Runtime>();
  return h.runtime;
}

}  // namespace

void spawn(std::function<void()> task) {
  if (auto rt = current()) asio::post(rt->io(), [task = std::move(task)] { run_guarded(task); });
}

void spawn_blocking(std::function<void()> task) {
  if (auto rt = current()) rt->post_blocking(std::move(task));
}

asio::any_io_executor executor() {
  if (auto rt = current()) return rt->io().get_executor();
  return {};
}

void shutdown_runtime() { (void)detail::stop_runtime(std::chrono::seconds(2)); }

namespace detail {

bool stop_runtime(std::chrono::milliseconds grace) {
  std::shared_ptr<Runtime> rt;
  {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    h.ended = true;
    rt = h.runtime;
  }
  if (!rt) return true;
  bool clean = rt->stop(grace);
  auto& h = holder();
  std::lock_guard lock(h.mutex);
  if (!clean) h.retired.push_back(rt);
  h.runtime.reset();
  h.ended = false;  // a later application gets a fresh run time
  return clean;
}

}  // namespace detail
}  // namespace platform::webview
