// A command host for tests: tasks are queued until the test runs them, settings and the event
// log live in directories of the test's choosing, and there is no application window.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <typeindex>

#include "dispatcher/command_host.hpp"
#include "dispatcher/dispatch_command.hpp"
#include "platform_webview/responder.hpp"

namespace velmora_flasher::dispatcher::testing {

class FakeCommandHost final : public CommandHost {
 public:
  explicit FakeCommandHost(std::filesystem::path config_dir = "/nonexistent/velmora-test-config",
                           std::filesystem::path data_dir = "/nonexistent/velmora-test-data")
      : config_dir_(std::move(config_dir)), data_dir_(std::move(data_dir)) {}

  void spawn(std::function<void()> task) const override { tasks_.push_back(std::move(task)); }
  void spawn_coroutine(asio::awaitable<void> work) const override { coroutines_.push_back(std::move(work)); }
  void* find_state(std::type_index type) const override {
    auto it = states_.find(type);
    return it == states_.end() ? nullptr : it->second;
  }
  // Registers a state for the bodies; the test keeps it alive.
  template <typename T>
  void manage(T& state) {
    states_[typeid(T)] = &state;
  }
  const platform::webview::AppHandle* app() const override { return nullptr; }
  settings::SettingsStore settings_store() const override {
    return settings::SettingsStore([dir = config_dir_]() -> platform::Result<std::filesystem::path> { return dir; });
  }

  telemetry::TelemetryContext telemetry() const override {
    return {.data_dir = [dir = data_dir_]() -> platform::Result<std::filesystem::path> { return dir; },
            .app_version = "0.1.0",
            .start_sender = [this] { ++sender_runs; }};
  }
  platform::Status reveal_file(const std::filesystem::path& file) const override {
    revealed.push_back(file);
    return {};
  }

  mutable int sender_runs = 0;
  mutable std::vector<std::filesystem::path> revealed;

  // Tasks and coroutines started and not yet run.
  std::size_t queued() const { return tasks_.size() + coroutines_.size(); }
  // Runs every queued task, in the order they were spawned, then the coroutines to their end.
  void run_tasks() const {
    auto tasks = std::move(tasks_);
    tasks_.clear();
    for (auto& task : tasks) task();
    auto coroutines = std::move(coroutines_);
    coroutines_.clear();
    asio::io_context io;
    for (auto& work : coroutines) asio::co_spawn(io, std::move(work), asio::detached);
    io.run();
  }

 private:
  std::filesystem::path config_dir_;
  std::filesystem::path data_dir_;
  mutable std::vector<std::function<void()>> tasks_;
  mutable std::vector<asio::awaitable<void>> coroutines_;
  std::map<std::type_index, void*> states_;
};

// What became of one call.
struct CallRecord {
  bool handled = false;
  bool answered_on_return = false;  // before dispatch_command returned
  std::size_t spawned = 0;          // tasks started by this call
  std::vector<platform::Result<nlohmann::json>> answers;  // after its tasks ran
  // The same answers with their objects' keys in the order the page receives them.
  std::vector<platform::Result<nlohmann::ordered_json>> ordered_answers;
};

inline CallRecord call_command(const std::shared_ptr<FakeCommandHost>& host, std::string name, nlohmann::json args,
                               std::span<const Command> table = command_table()) {
  CallRecord record;
  auto answers = std::make_shared<std::vector<platform::Result<nlohmann::json>>>();
  auto ordered = std::make_shared<std::vector<platform::Result<nlohmann::ordered_json>>>();
  {
    platform::webview::CommandCall call{
        .name = name,
        .args = std::move(args),
        .window = "main",
        .responder = platform::webview::Responder(name, [answers, ordered](platform::Result<nlohmann::ordered_json> answer) {
          if (answer) answers->push_back(nlohmann::json::parse(answer->dump()));
          else answers->push_back(std::unexpected(answer.error()));
          ordered->push_back(std::move(answer));
        }),
    };
    const std::size_t before = host->queued();
    record.handled = dispatch_command(host, call, table);
    record.answered_on_return = !answers->empty();
    record.spawned = host->queued() - before;
    if (!record.handled) {
      // Unhandled calls must be left unanswered for the window layer; answer here as it would,
      // so that dropping the call does not count as an answer of ours.
      EXPECT_FALSE(call.responder.answered()) << name;
      call.responder.reject("Command " + name + " not found");
      answers->clear();
      ordered->clear();
    }
  }
  host->run_tasks();
  record.answers = *answers;
  record.ordered_answers = *ordered;
  return record;
}

}  // namespace velmora_flasher::dispatcher::testing
