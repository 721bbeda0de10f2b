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

// What the blocking thread hands back. The channel is the thread-safe kind, and the work guard
// keeps the awaiting run time alive while nothing else is queued on it.
template <typename T>
struct BlockingResult {
  explicit BlockingResult(const asio::any_io_executor& executor)
      : done(executor, 1), guard(asio::make_work_guard(executor)) {}
  asio::experimental::concurrent_channel<void(asio::error_code, int)> done;
  asio::executor_work_guard<asio::any_io_executor> guard;
  std::optional<T> value;
  std::exception_ptr error;
};

}  // namespace detail

// Awaits `work` run on the blocking pool; the coroutine resumes on its own executor. What the
// work throws is rethrown to the awaiting coroutine.
template <typename T>
asio::awaitable<T> run_blocking(std::function<T()> work) {
  // Every object lives in a named local: g++ 12 mishandles temporaries inside co_await.
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<detail::BlockingResult<T>>(executor);
  std::function<void()> job = [state, work = std::move(work)]() mutable {
    try {
      state->value.emplace(work());
    } catch (...) {
      state->error = std::current_exception();
    }
    // Once the coroutine has resumed, its run time may end and be destroyed at any moment:
    // what this thread holds of it (the channel, the work's captures) is let go while the
    // guard still keeps the run time alive, and the guard last.
    auto guard = std::move(state->guard);
    work = nullptr;
    state->done.try_send(asio::error_code{}, 0);
    state.reset();
    guard.reset();
  };
  dispatch_blocking(std::move(job));
  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  co_await state->done.async_receive(token);
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(*state->value);
}

}  // namespace flasher_ops::blocking_pool
