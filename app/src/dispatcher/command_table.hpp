// The 44 commands that the front end can call, by exact name: where each runs and its body
// (which decodes the arguments, calls the work and gives the reply).
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dispatcher/command_args.hpp"
#include "dispatcher/command_host.hpp"
#include "platform_core/result.hpp"

namespace velmora_flasher::dispatcher {

// A body's answer: the reply's JSON (null for no result) or the message, passed on unchanged.
using Reply = platform::Result<nlohmann::ordered_json>;
using CommandBody = Reply (*)(const CommandHost& host, const CommandArgs& args);
// A body that waits (for a child process, the network, the helper) without holding a worker:
// it runs as a coroutine on the run time and owns its host and its arguments.
using AsyncCommandBody = asio::awaitable<Reply> (*)(std::shared_ptr<const CommandHost> host, nlohmann::json args);

enum class Runs {
  main_thread,  // decoded, run and answered before the dispatcher returns
  task,         // the whole call moves into a task of its own
};

// Exactly one of the two bodies is set; only task commands have an async one.
struct Command {
  std::string_view name;
  Runs runs;
  CommandBody body = nullptr;
  AsyncCommandBody async_body = nullptr;
};

std::span<const Command> command_table();

// Exact, case-sensitive, whole-name lookup; nullptr for any other name.
const Command* find_command(std::span<const Command> table, std::string_view name);

}  // namespace velmora_flasher::dispatcher
