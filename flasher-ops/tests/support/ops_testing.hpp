// Small helpers for the operations' tests: temporary directories, environment overrides,
// running the standard tools that build fixtures and check our output, and running an
// awaitable to its end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "platform_testing/scoped_env.hpp"
#include "platform_testing/temp_dir.hpp"

namespace ops_testing {

// A fresh directory under the system temporary directory, removed with everything in it.
class TempDir : public platform::testing::TempDir {
 public:
  explicit TempDir(const std::string& tag = "ops") : platform::testing::TempDir(tag) {}
};

// Sets (or, with nullopt, unsets) one environment variable for the life of the object.
using ScopedEnv = platform::testing::ScopedEnv;

// Runs a tool (no shell); its standard output. Throws when it cannot run or fails.
std::string tool(const std::vector<std::string>& argv, const std::optional<std::string>& input = {});

// sha256sum of a file, 64 hex digits.
std::string sha256_file(const std::filesystem::path& path);

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

// Random bytes followed by zeros, the shape of a disk image.
std::string image_bytes(std::size_t random_bytes, std::size_t zero_bytes, unsigned seed = 1);

// Writes an executable script (with a #!/bin/sh line added).
void write_script(const std::filesystem::path& path, const std::string& body);

// Runs the awaitable on an io_context of its own with `threads` threads.
template <typename T>
T run_await(asio::awaitable<T> work, int threads = 1) {
  asio::io_context context;
  auto future = asio::co_spawn(context, std::move(work), asio::use_future);
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { context.run(); });
  context.run();
  for (auto& t : extra) t.join();
  return future.get();
}

}  // namespace ops_testing
