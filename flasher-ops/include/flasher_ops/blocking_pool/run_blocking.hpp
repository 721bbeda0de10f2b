// Running blocking work (decompression, hashing, customisation) off the async workers and
// awaiting its result. The application points this at its run time's blocking pool; until then
// a small pool of this library's own is used (tests, tools).
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "flasher_ops/handoff/wake.hpp"

namespace flasher_ops::blocking_pool {

using BlockingDispatcher = std::function<void(std::function<void()>)>;

// Installs where blocking work runs; an empty function restores the library's own pool.
void set_blocking_dispatcher(BlockingDispatcher dispatcher);

// Runs `work` on the blocking pool.
void dispatch_blocking(std::function<void()> work);

namespace detail {

// What the blocking thread hands back: plain memory, which either side may release last.
template <typename T>
struct BlockingResult {
  std::optional<T> value;
  std::exception_ptr error;
};

}  // namespace detail

// Awaits `work` run on the blocking pool; the coroutine resumes on its own executor. What the
// work throws is rethrown to the awaiting coroutine. The job given to the pool holds only the
// work, a result slot and a wake link (see handoff/wake.hpp): the run time may end as soon as
// the coroutine has its result, while the pool still destroys the job.
template <typename T>
asio::awaitable<T> run_blocking(std::function<T()> work) {
  // Every object lives in a named local: g++ 12 mishandles temporaries inside co_await.
  auto executor = co_await asio::this_coro::executor;
  auto result = std::make_shared<detail::BlockingResult<T>>();
  handoff::Wake wake(executor);
  std::function<void()> job = [result, link = wake.link(), work = std::move(work)]() mutable {
    try {
      result->value.emplace(work());
    } catch (...) {
      result->error = std::current_exception();
    }
    // What the work captured goes while its coroutine still waits for it.
    work = nullptr;
    link->wake();
  };
  dispatch_blocking(std::move(job));
  auto woken = wake.wait();
  co_await std::move(woken);
  if (result->error) std::rethrow_exception(result->error);
  co_return std::move(*result->value);
}

}  // namespace flasher_ops::blocking_pool
