// Body of debug_reply: the front end's answer to a request of the debug HTTP API.
#include "debugapi/pending.hpp"
#include "dispatcher/command_bodies.hpp"
#include "platform_core/try.hpp"

namespace velmora_flasher::dispatcher {

Reply run_debug_reply(const CommandHost& host, const CommandArgs& args) {
  auto id = TRY(args.unsigned64("id"));
  auto result = TRY(args.any_value("result"));
  // Without the bridge's state (a host without a window) there is nobody waiting.
  if (auto* pending = host.state<debugapi::Pending>()) debugapi::debug_reply(*pending, id, std::move(result));
  return nullptr;
}

}  // namespace velmora_flasher::dispatcher
