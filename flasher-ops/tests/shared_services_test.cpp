// The shared infrastructure: the cloud API's base URL, the application folders and the
// process-wide HTTP client.
#include <gtest/gtest.h>

#include "flasher_ops/app_dirs/app_dirs.hpp"
#include "flasher_ops/blocking_pool/run_blocking.hpp"
#include "flasher_ops/cloud_api/api_base_url.hpp"
#include "flasher_ops/http_clients/http_clients.hpp"

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <future>
#include <thread>
#include "support/ops_testing.hpp"

namespace {

using namespace flasher_ops::app_dirs;
using namespace flasher_ops::cloud_api;
using namespace flasher_ops::http_clients;
using ops_testing::ScopedEnv;

// These tests check values derived from environment variables, the identity and limits of the HTTP
// clients, and the moment at which run_blocking() lets go of its caller's run time. For the last,
// Counted wraps an executor and counts its live copies, and the test reads that count once the
// io_context has run out of work. That test also swaps the process-wide blocking dispatcher and
// must put it back at its end.
TEST(ApiBaseUrl, EnvironmentIsTrimmedAndFallsBackWhenEmpty) {
  const std::string builtin(default_api_base_url());
  EXPECT_TRUE(builtin.starts_with("https://"));
  EXPECT_FALSE(builtin.ends_with("/"));
  // White space goes first, then every trailing slash: the first value loses its newline and both
  // slashes. "/" is empty after that and falls back just as an unset variable does. The byte \xff
  // is never valid UTF-8, so that value falls back too.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"https://staging.example.test//\n", "https://staging.example.test"},
      {"  http://127.0.0.1:8080/api/ ", "http://127.0.0.1:8080/api"},
      {"/", builtin},
      {"   ", builtin},
      {"", builtin},
      {std::nullopt, builtin},
      {"https://bad\xff.test", builtin},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("VELMORA_API_URL", value);
    EXPECT_EQ(api_base_url(), expected) << value.value_or("<unset>");
  }
}

TEST(AppDirs, FoldersAreNamedAfterTheApplication) {
  ScopedEnv home("HOME", "/home/op");
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  // The XDG rules want absolute paths, so this relative one is ignored and the cache falls back to
  // .cache under HOME.
  ScopedEnv cache("XDG_CACHE_HOME", "relative/ignored");
  EXPECT_EQ(backups_dir().value(), "/home/op/.local/share/one.velmora.flasher/backups");
  EXPECT_EQ(images_cache_dir().value(), "/home/op/.cache/one.velmora.flasher");
  EXPECT_EQ(image_folder().value(), "/home/op/.cache/one.velmora.flasher/images");
  // Asking for a folder's path must not create it.
  EXPECT_FALSE(std::filesystem::exists("/home/op/.cache/one.velmora.flasher"));
}

TEST(HttpClients, SharedClientIsBuiltOnceWithItsLimits) {
  auto first = shared_http_client();
  auto second = shared_http_client();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  // The outer get() reaches the pointer inside the result, so equal addresses mean one shared
  // client.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ((*first)->options().connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ((*first)->options().read_timeout, std::chrono::seconds(20));
  EXPECT_EQ((*first)->options().total_timeout.count(), 0);
  EXPECT_EQ((*first)->options().max_redirects, 10);

  auto cloud = new_cloud_http_client();
  ASSERT_TRUE(cloud);
  EXPECT_NE(cloud->get(), first->get());
  EXPECT_EQ((*cloud)->options().total_timeout, std::chrono::seconds(15));
}

// An executor of the run time that counts its live copies: what still holds one still refers
// to the run time.
template <typename Inner>
struct Counted {
  Counted(Inner inner, std::shared_ptr<std::atomic<int>> live) noexcept
      : inner(std::move(inner)), live(std::move(live)) {
    // The parameter of the same name has been moved from, so the member must be named through
    // this.
    ++*this->live;
  }
  // Declaring the copy constructor leaves the class without a move constructor. Moves therefore
  // copy, and each object adds one and takes one away.
  Counted(const Counted& other) noexcept : inner(other.inner), live(other.live) { ++*live; }
  // After the swap the old counter sits in copy, whose destructor lowers it; the new counter was
  // raised when copy was made.
  Counted& operator=(const Counted& other) noexcept {
    Counted copy(other);
    std::swap(inner, copy.inner);
    std::swap(live, copy.live);
    return *this;
  }
  ~Counted() { --*live; }

  template <typename F>
  void execute(F&& f) const {
    asio::execution::execute(inner, std::forward<F>(f));
  }
  template <typename P>
  auto query(const P& property) const -> decltype(asio::query(std::declval<const Inner&>(), property)) {
    return asio::query(inner, property);
  }
  // An executor derived from this one shares the same counter, so variants that asio makes for
  // itself are counted too.
  template <typename P>
  auto require(const P& property) const
      -> Counted<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), property))>> {
    return {asio::require(inner, property), live};
  }
  template <typename P>
  auto prefer(const P& property) const
      -> Counted<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), property))>> {
    return {asio::prefer(inner, property), live};
  }
  friend bool operator==(const Counted& a, const Counted& b) noexcept { return a.inner == b.inner; }
  friend bool operator!=(const Counted& a, const Counted& b) noexcept { return !(a == b); }

  Inner inner;
  std::shared_ptr<std::atomic<int>> live;
};

// The awaiting run time may end as soon as its coroutine has its result: by then the blocking
// thread must hold nothing of it, even while that thread's job object lives on, also when the
// coroutine runs on a strand (whose copies lock the run time's strand service when they go).
TEST(RunBlocking, LetsGoOfTheRunTimeBeforeTheCoroutineCanEnd) {
  const struct {
    const char* spawned;
    bool on_strand;
  } rows[] = {{"on the run time", false}, {"on a strand of it", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.spawned);
    std::promise<void> run_time_gone;
    std::shared_future<void> gone = run_time_gone.get_future().share();
    std::thread lingering;
    flasher_ops::blocking_pool::set_blocking_dispatcher([&](std::function<void()> job) {
      // The thread keeps the job object after running it, until the test says that the run time is
      // gone.
      lingering = std::thread([job = std::move(job), gone]() mutable {
        job();
        gone.wait();
        job = nullptr;  // after the run time below is gone
      });
    });
    // Only the weak pointer stays here once the work owns the sentinel, so it expires when the
    // last copy of the work's captures is destroyed.
    auto sentinel = std::make_shared<int>(42);
    std::weak_ptr<int> watch = sentinel;
    auto live = std::make_shared<std::atomic<int>>(0);
    int got = -1;
    {
      asio::io_context io;
      const Counted<asio::io_context::executor_type> executor(io.get_executor(), live);
      std::function<int()> work = [sentinel = std::move(sentinel)] { return *sentinel; };
      // The coroutine reaches its captures through this lambda object, so body must outlive it.
      // io.run() returns before the block ends.
      auto body = [&]() -> asio::awaitable<void> {
        auto running = flasher_ops::blocking_pool::run_blocking(std::move(work));
        got = co_await std::move(running);
      };
      if (row.on_strand) {
        asio::co_spawn(asio::make_strand(executor), body(), asio::detached);
      } else {
        asio::co_spawn(executor, body(), asio::detached);
      }
      io.run();
      // The one copy left is executor, declared in this block.
      EXPECT_EQ(live->load(), 1) << "something other than this test still holds the run time";
      EXPECT_TRUE(watch.expired()) << "the work's captures outlived the run time";
    }
    // The io_context was destroyed with the block above; only now may the thread drop its job.
    run_time_gone.set_value();
    // Destroying a joinable std::thread ends the process, so it is joined before the row's locals
    // go.
    if (lingering.joinable()) lingering.join();
    EXPECT_EQ(got, 42);
  }
  // The dispatcher refers to locals of a finished row, so it must not stay installed.
  flasher_ops::blocking_pool::set_blocking_dispatcher({});
}

}  // namespace
