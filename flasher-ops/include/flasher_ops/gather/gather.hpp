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
#include <asio/this_coro.hpp>

#include "flasher_ops/handoff/wake.hpp"

namespace flasher_ops::gather {

// One slot per piece of work; a piece that threw (or was cancelled) leaves its slot empty.
// The pieces share only plain memory with the waiting coroutine: the slots, and a wake link to
// its frame (see handoff/wake.hpp), so that the last piece to end holds nothing of the run
// time, whichever of the two goes first.
template <typename T>
asio::awaitable<std::vector<std::optional<T>>> gather(std::vector<asio::awaitable<T>> work) {
  struct State {
    State(std::shared_ptr<handoff::WakeLink> link, std::size_t count)
        : link(std::move(link)), results(count), remaining(count) {}
    std::shared_ptr<handoff::WakeLink> link;
    std::mutex lock;
    std::vector<std::optional<T>> results;
    std::size_t remaining;
  };
  std::vector<std::optional<T>> results;
  if (work.empty()) co_return results;
  auto executor = co_await asio::this_coro::executor;
  handoff::Wake wake(executor);
  auto state = std::make_shared<State>(wake.link(), work.size());
  for (std::size_t i = 0; i < work.size(); ++i) {
    auto strand = asio::make_strand(executor);
    asio::co_spawn(strand, std::move(work[i]), [state, i](std::exception_ptr thrown, T value) {
      std::lock_guard guard(state->lock);
      if (!thrown) state->results[i].emplace(std::move(value));
      if (--state->remaining == 0) state->link->wake();
    });
  }
  // Named locals only around co_await and co_return: g++ 12 destroys some temporaries twice.
  auto finished = wake.wait();
  co_await std::move(finished);
  {
    std::lock_guard guard(state->lock);
    results = std::move(state->results);
  }
  co_return results;
}

}  // namespace flasher_ops::gather
