// The shared infrastructure: the cloud API's base URL, the application folders and the
// process-wide HTTP client.
#include <gtest/gtest.h>

#include "flasher_ops/app_dirs/app_dirs.hpp"
#include "flasher_ops/blocking_pool/run_blocking.hpp"
#include "flasher_ops/cloud_api/api_base_url.hpp"
#include "flasher_ops/http_clients/http_clients.hpp"

#include <asio/detached.hpp>
#include "support/ops_testing.hpp"

namespace {

using namespace flasher_ops::app_dirs;
using namespace flasher_ops::cloud_api;
using namespace flasher_ops::http_clients;
using ops_testing::ScopedEnv;

TEST(ApiBaseUrl, EnvironmentIsTrimmedAndFallsBackWhenEmpty) {
  const std::string builtin(default_api_base_url());
  EXPECT_TRUE(builtin.starts_with("https://"));
  EXPECT_FALSE(builtin.ends_with("/"));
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
  ScopedEnv cache("XDG_CACHE_HOME", "relative/ignored");
  EXPECT_EQ(backups_dir().value(), "/home/op/.local/share/one.velmora.flasher/backups");
  EXPECT_EQ(images_cache_dir().value(), "/home/op/.cache/one.velmora.flasher");
  EXPECT_EQ(image_folder().value(), "/home/op/.cache/one.velmora.flasher/images");
  EXPECT_FALSE(std::filesystem::exists("/home/op/.cache/one.velmora.flasher"));
}

TEST(HttpClients, SharedClientIsBuiltOnceWithItsLimits) {
  auto first = shared_http_client();
  auto second = shared_http_client();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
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

// The awaiting run time may end as soon as its coroutine has its result: by then the blocking
// thread must hold nothing of it, even while that thread's job object lives on.
TEST(RunBlocking, LetsGoOfTheRunTimeBeforeTheCoroutineCanEnd) {
  std::vector<std::thread> lingering;
  flasher_ops::blocking_pool::set_blocking_dispatcher([&](std::function<void()> job) {
    lingering.emplace_back([job = std::move(job)]() mutable {
      job();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      job = nullptr;  // after the run time below is gone
    });
  });
  for (int round = 0; round < 3; ++round) {
    auto sentinel = std::make_shared<int>(round);
    std::weak_ptr<int> watch = sentinel;
    int got = -1;
    {
      asio::io_context io;
      std::function<int()> work = [sentinel = std::move(sentinel)] { return *sentinel; };
      auto body = [&]() -> asio::awaitable<void> {
        auto running = flasher_ops::blocking_pool::run_blocking(std::move(work));
        got = co_await std::move(running);
      };
      asio::co_spawn(io, body(), asio::detached);
      io.run();
      EXPECT_TRUE(watch.expired()) << "the work's captures outlived the run time";
    }
    EXPECT_EQ(got, round);
  }
  for (auto& thread : lingering) thread.join();
  flasher_ops::blocking_pool::set_blocking_dispatcher({});
}

}  // namespace
