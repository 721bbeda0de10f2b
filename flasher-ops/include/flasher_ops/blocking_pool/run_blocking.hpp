// Running blocking work (decompression, hashing, customisation) off the async workers and
// awaiting its result. The application points this at its run time's blocking pool; until then
// a small pool of this library's own is used (tests, tools).
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace flasher_ops::blocking_pool {

using BlockingDispatcher = std::function<void(std::function<void()>)>;

// Installs where blocking work runs; an empty function restores the library's own pool.
void set_blocking_dispatcher(BlockingDispatcher dispatcher);

// Runs `work` on the blocking pool.
void dispatch_blocking(std::function<void()> work);

namespace detail {

// What the blocking thread hands back, and how it wakes the awaiting coroutine. The channel
// belongs to the coroutine: it must be destroyed while its run time still exists, so the
// blocking thread reaches it only through a weak reference, and only while its work guard
// still keeps that run time alive. Whatever else of the job outlives the run time (the result
// slot, an emptied guard) is plain memory.
template <typename T>
struct BlockingResult {
  std::optional<T> value;
  std::exception_ptr error;
};

using WakeChannel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
using RunTimeGuard = asio::executor_work_guard<asio::any_io_executor>;

}  // namespace detail

// Awaits `work` run on the blocking pool; the coroutine resumes on its own executor. What the
// work throws is rethrown to the awaiting coroutine.
template <typename T>
asio::awaitable<T> run_blocking(std::function<T()> work) {
  // Every object lives in a named local: g++ 12 mishandles temporaries inside co_await.
  auto executor = co_await asio::this_coro::executor;
  auto result = std::make_shared<detail::BlockingResult<T>>();
  auto wake = std::make_shared<detail::WakeChannel>(executor, 1);
  auto guard = std::make_shared<detail::RunTimeGuard>(asio::make_work_guard(executor));
  std::weak_ptr<detail::WakeChannel> wake_ref = wake;
  std::function<void()> job = [result, wake_ref, guard, work = std::move(work)]() mutable {
    try {
      result->value.emplace(work());
    } catch (...) {
      result->error = std::current_exception();
    }
    work = nullptr;
    if (auto channel = wake_ref.lock()) channel->try_send(asio::error_code{}, 0);
    // The guard goes last: until then the run time exists, also for a channel that the
    // line above happened to hold last.
    guard->reset();
  };
  dispatch_blocking(std::move(job));
  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  auto received = wake->async_receive(token);
  co_await std::move(received);
  if (result->error) std::rethrow_exception(result->error);
  co_return std::move(*result->value);
}

}  // namespace flasher_ops::blocking_pool
