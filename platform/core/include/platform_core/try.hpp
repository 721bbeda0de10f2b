// Passing a failure on without spelling it out: each macro unwraps a Result's value, or returns
// its error from the enclosing function so that the happy path reads straight.
//
//   auto size = TRY(card.seek(SeekFrom::end(0)));         // Result<T>: yields the T
//   TRY(card.sync());                                      // Status: yields nothing
//   auto n = TRY_STEP("read image", read_up_to(image, b)); // error becomes "read image: <cause>"
//
// Coroutines cannot return from inside an expression, so they have statement forms that bind
// the value to a named local (which also keeps the awaited result out of a temporary):
//
//   CO_TRY(auto reply, co_await fetch(url));
//   CO_TRY_STEP(auto body, "Failed to read the reply", co_await read_body(reply));
//   CO_TRY_OK(co_await write_file(path, body));
//
// The error is moved on unchanged, whatever its type (or, for a text, behind the step text and a
// colon); the value is moved out.
// TRY and TRY_STEP use a GNU statement expression, which g++ and clang both take.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <platform_core/result.hpp>

namespace platform::try_detail {

template <typename T, typename E>
T take_value(std::expected<T, E>&& result) {
  return std::move(*result);
}

template <typename E>
void take_value(std::expected<void, E>&&) {}

}  // namespace platform::try_detail

#define PLATFORM_TRY_CONCAT_INNER(a, b) a##b
#define PLATFORM_TRY_CONCAT(a, b) PLATFORM_TRY_CONCAT_INNER(a, b)
#define PLATFORM_TRY_NAME PLATFORM_TRY_CONCAT(try_result_, __LINE__)

#define TRY(...)                                                                  \
  __extension__({                                                                 \
    auto try_result_ = (__VA_ARGS__);                                             \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    ::platform::try_detail::take_value(std::move(try_result_));                   \
  })

#define TRY_STEP(step, ...)                                                       \
  __extension__({                                                                 \
    auto try_result_ = (__VA_ARGS__);                                             \
    if (!try_result_) return ::platform::fail((step), try_result_.error());       \
    ::platform::try_detail::take_value(std::move(try_result_));                   \
  })

#define CO_TRY(target, ...)                                                       \
  auto PLATFORM_TRY_NAME = (__VA_ARGS__);                                         \
  if (!PLATFORM_TRY_NAME) co_return std::unexpected(std::move(PLATFORM_TRY_NAME).error()); \
  target = std::move(*PLATFORM_TRY_NAME)

#define CO_TRY_STEP(target, step, ...)                                            \
  auto PLATFORM_TRY_NAME = (__VA_ARGS__);                                         \
  if (!PLATFORM_TRY_NAME) co_return ::platform::fail((step), PLATFORM_TRY_NAME.error()); \
  target = std::move(*PLATFORM_TRY_NAME)

#define CO_TRY_OK(...)                                                            \
  do {                                                                            \
    auto try_result_ = (__VA_ARGS__);                                             \
    if (!try_result_) co_return std::unexpected(std::move(try_result_).error()); \
  } while (false)
