/*
 * Exercises the TRY macros in plain functions, in coroutines and with an error type that is not
 * text. Small helpers take flags that choose which step fails, and the tests compare the value or
 * error that reaches the outermost caller.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "platform_core/try.hpp"

namespace {

using platform::Result;
using platform::Status;

Result<int> number(bool ok, int value) {
  if (!ok) return platform::fail("No number");
  return value;
}

Status check(bool ok, std::vector<std::string>& trail, const char* name) {
  // Recorded before the outcome is decided, so a failed step still shows in the trail and a
  // missing name means the step was not reached.
  trail.push_back(name);
  if (!ok) return platform::fail(std::string(name) + " failed");
  return {};
}

Result<int> sum(bool first, bool second) {
  int a = TRY(number(first, 2));
  // A failure here gains the step text in front, while one from the line above passes unchanged.
  int b = TRY_STEP("Failed to read the second number", number(second, 3));
  return a + b;
}

Status in_order(bool first, bool second, std::vector<std::string>& trail) {
  TRY(check(first, trail, "first"));
  TRY(check(second, trail, "second"));
  trail.push_back("done");
  return {};
}

Result<std::unique_ptr<int>> owned(bool ok) {
  if (!ok) return platform::fail("Nothing owned");
  return std::make_unique<int>(9);
}

Result<int> through_owned(bool ok) {
  // A unique_ptr cannot be copied, so this compiles only because the macro moves the value out.
  std::unique_ptr<int> p = TRY(owned(ok));
  return *p;
}

TEST(Try, UnwrapsTheValueOrPassesTheFailureOnWithItsStep) {
  EXPECT_EQ(sum(true, true).value(), 5);
  EXPECT_EQ(sum(false, true).error(), "No number");
  EXPECT_EQ(sum(true, false).error(), "Failed to read the second number: No number");
  EXPECT_EQ(through_owned(true).value(), 9);
  EXPECT_EQ(through_owned(false).error(), "Nothing owned");
}

TEST(Try, StopsAtTheFirstFailedStatus) {
  std::vector<std::string> trail;
  EXPECT_TRUE(in_order(true, true, trail));
  EXPECT_EQ(trail, (std::vector<std::string>{"first", "second", "done"}));
  trail.clear();
  EXPECT_EQ(in_order(false, true, trail).error(), "first failed");
  // "second" is absent because TRY returned from the function at the first failure.
  EXPECT_EQ(trail, (std::vector<std::string>{"first"}));
}

asio::awaitable<Result<int>> later(bool ok, int value) { co_return number(ok, value); }

asio::awaitable<Status> later_check(bool ok) {
  std::vector<std::string> trail;
  co_return check(ok, trail, "later");
}

asio::awaitable<Result<int>> co_sum(bool first, bool second, bool third) {
  // The macro expands to several statements, so `a` stays in scope for the sum below. Its hidden
  // result is named after the source line, which lets the next macro share this scope but rules
  // out two on one line.
  CO_TRY(int a, co_await later(first, 2));
  CO_TRY_STEP(int b, "Failed to read the second number", co_await later(second, 3));
  CO_TRY_OK(co_await later_check(third));
  co_return a + b;
}

Result<int> run_co_sum(bool first, bool second, bool third) {
  asio::io_context io;
  auto done = asio::co_spawn(io, co_sum(first, second, third), asio::use_future);
  // Runs the coroutine on this thread until no work is left. It must come before get(), which
  // would otherwise wait for a coroutine that nothing is running.
  io.run();
  return done.get();
}

TEST(Try, CoroutineFormsUnwrapOrReturnTheFailure) {
  EXPECT_EQ(run_co_sum(true, true, true).value(), 5);
  EXPECT_EQ(run_co_sum(false, true, true).error(), "No number");
  EXPECT_EQ(run_co_sum(true, false, true).error(), "Failed to read the second number: No number");
  EXPECT_EQ(run_co_sum(true, true, false).error(), "later failed");
}

// Errors that are not a text (a decoder's record of where it stopped, a device's error code)
// are passed on as they are.
struct Fault {
  int code;
};

std::expected<int, Fault> coded(bool ok) {
  if (!ok) return std::unexpected(Fault{7});
  return 4;
}

std::expected<void, Fault> coded_check(bool ok) {
  if (!ok) return std::unexpected(Fault{8});
  return {};
}

std::expected<int, Fault> coded_twice(bool first, bool second) {
  // The checked call carries no value while this function returns an int; only the error type has
  // to agree.
  TRY(coded_check(first));
  return TRY(coded(second)) * 2;
}

TEST(Try, PassesOnAnErrorOfAnyType) {
  EXPECT_EQ(coded_twice(true, true).value(), 8);
  // The two steps fail with different codes, 8 and 7, so the code tells which one stopped the
  // function.
  EXPECT_EQ(coded_twice(false, true).error().code, 8);
  EXPECT_EQ(coded_twice(true, false).error().code, 7);
}

}  // namespace
