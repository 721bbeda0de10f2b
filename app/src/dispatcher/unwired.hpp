// Answers for commands whose bodies are not part of this build yet.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "dispatcher/command_args.hpp"
#include "dispatcher/command_table.hpp"

namespace velmora_flasher::dispatcher {

// "{command} is not available in this build"
std::unexpected<std::string> not_available(std::string_view command);

// Decodes the arguments by `specs`, then answers not_available: the caller sees the same
// argument errors as with the real body.
Reply unwired(const CommandArgs& args, std::initializer_list<ArgSpec> specs);

}  // namespace velmora_flasher::dispatcher
