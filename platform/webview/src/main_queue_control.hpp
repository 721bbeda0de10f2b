// Start and end of the main-thread queue, and synchronous calls onto the main thread.
#pragma once

#include <future>
#include <memory>
#include <type_traits>

#include "platform_core/result.hpp"
#include "platform_webview/main_thread.hpp"

namespace platform::webview::detail {

void claim_main_thread();
void close_main_queue();

// Runs `fn` on the main thread and waits for its result. `fn` must return a Result. When the
// application ends before the work ran, the answer is an error.
template <typename Fn>
auto call_on_main(Fn fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (on_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  post_to_main([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return platform::fail("The application has ended");
  }
}

}  // namespace platform::webview::detail
