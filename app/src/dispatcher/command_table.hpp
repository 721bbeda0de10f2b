// The 44 commands that the front end can call, by exact name: where each runs and its body
// (which decodes the arguments, calls the work and gives the reply).
#pragma once

#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dispatcher/command_args.hpp"
#include "dispatcher/command_host.hpp"
#include "platform_core/result.hpp"

namespace velmora_flasher::dispatcher {

// A body's answer: the reply's JSON (null for no result) or the message, passed on unchanged.
using Reply = platform::Result<nlohmann::json>;
using CommandBody = Reply (*)(const CommandHost& host, const CommandArgs& args);

enum class Runs {
  main_thread,  // decoded, run and answered before the dispatcher returns
  task,         // the whole call moves into a task of its own
};

struct Command {
  std::string_view name;
  Runs runs;
  CommandBody body;
};

std::span<const Command> command_table();

// Exact, case-sensitive, whole-name lookup; nullptr for any other name.
const Command* find_command(std::span<const Command> table, std::string_view name);

}  // namespace velmora_flasher::dispatcher
