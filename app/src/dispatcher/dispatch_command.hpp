// The backend's single entry for the front end's command calls.
#pragma once

#include <memory>
#include <span>

#include "dispatcher/command_host.hpp"
#include "dispatcher/command_table.hpp"
#include "platform_webview/app_handle.hpp"
#include "platform_webview/responder.hpp"

namespace velmora_flasher::dispatcher {

// The application's command handler. Returns false for a name that is not one of the 44
// commands, leaving the call unanswered for the window layer to refuse ("Command {} not
// found"). Otherwise the call is answered exactly once: before returning for a main-thread
// command, when its task ends for the others.
bool dispatch_command(const platform::webview::AppHandle& app, platform::webview::CommandCall& call);

// The same over any host and table (tests use fakes of both).
bool dispatch_command(std::shared_ptr<const CommandHost> host, platform::webview::CommandCall& call,
                      std::span<const Command> table = command_table());

}  // namespace velmora_flasher::dispatcher
