// Running several coroutines at once and waiting for all of them: each runs as a task of its
// own on the caller's run time, on a strand of its own (so that its timers and sockets never
// run two handlers at once), and the results come back in the order the work was given.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace flasher_ops::gather {

// One slot per piece of work; a piece that threw (or was cancelled) leaves its slot empty.
template <typename T>
asio::awaitable<std::vector<std::optional<T>>> gather(std::vector<asio::awaitable<T>> work) {
  using WakeChannel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
  // The wake channel belongs to this coroutine and must die while the run time still exists:
  // the pieces reach it through a weak reference, and the last piece lets the run time go
  // only after it has let the channel go.
  struct State {
    State(const asio::any_io_executor& executor, std::size_t count)
        : guard(asio::make_work_guard(executor)), results(count), remaining(count) {}
    std::weak_ptr<WakeChannel> wake;
    asio::executor_work_guard<asio::any_io_executor> guard;
    std::mutex lock;
    std::vector<std::optional<T>> results;
    std::size_t remaining;
  };
  std::vector<std::optional<T>> results;
  if (work.empty()) co_return results;
  auto executor = co_await asio::this_coro::executor;
  auto wake = std::make_shared<WakeChannel>(executor, 1);
  auto state = std::make_shared<State>(executor, work.size());
  state->wake = wake;
  for (std::size_t i = 0; i < work.size(); ++i) {
    auto strand = asio::make_strand(executor);
    asio::co_spawn(strand, std::move(work[i]), [state, i](std::exception_ptr thrown, T value) {
      std::lock_guard guard(state->lock);
      if (!thrown) state->results[i].emplace(std::move(value));
      if (--state->remaining == 0) {
        if (auto channel = state->wake.lock()) channel->try_send(asio::error_code{}, 0);
        state->guard.reset();
      }
    });
  }
  // Named locals only around co_await and co_return: g++ 12 destroys some temporaries twice.
  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  auto finished = wake->async_receive(token);
  co_await std::move(finished);
  {
    std::lock_guard guard(state->lock);
    results = std::move(state->results);
  }
  co_return results;
}

}  // namespace flasher_ops::gather
