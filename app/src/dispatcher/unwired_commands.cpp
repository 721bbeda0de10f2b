// Commands whose bodies are not part of this build yet, all in this one file. Each decodes its
// arguments exactly as its real body will, so that the front end gets the same argument errors,
// and then answers "{name} is not available in this build". Wiring a body means moving its
// function out of this file into the file of its subsystem's commands.
#include "dispatcher/command_bodies.hpp"
#include "dispatcher/unwired.hpp"

#include <fmt/format.h>

namespace velmora_flasher::dispatcher {

std::unexpected<std::string> not_available(std::string_view command) {
  return platform::fail(fmt::format("{} is not available in this build", command));
}

Reply unwired(const CommandArgs& args, std::initializer_list<ArgSpec> specs) {
  if (auto checked = args.check(specs); !checked) return std::unexpected(std::move(checked.error()));
  return not_available(args.command());
}

// Drone backups.

Reply run_backup_device(const CommandHost&, const CommandArgs& args) {
  return unwired(args, {{"url", ArgKind::text}});
}

}  // namespace velmora_flasher::dispatcher
