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
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace flasher_ops::lib {

using BlockingDispatcher = std::function<void(std::function<void()>)>;

// Installs where blocking work runs; an empty function restores the library's own pool.
void set_blocking_dispatcher(BlockingDispatcher dispatcher);

// Runs `work` on the blocking pool.
void dispatch_blocking(std::function<void()> work);

// Awaits `work` run on the blocking pool; the coroutine resumes on its own executor. What the
// work throws is rethrown to the awaiting coroutine.
template <typename T>
asio::awaitable<T> run_blocking(std::function<T()> work) {
  auto executor = co_await asio::this_coro::executor;
  auto result = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                              void(std::exception_ptr, std::optional<T>)>(
      [executor, work = std::move(work)](auto handler) mutable {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        dispatch_blocking([shared, executor, work = std::move(work)]() mutable {
          std::exception_ptr error;
          std::optional<T> value;
          try {
            value.emplace(work());
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(executor, [shared, error, value = std::move(value)]() mutable {
            (*shared)(error, std::move(value));
          });
        });
      },
      asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace flasher_ops::lib
