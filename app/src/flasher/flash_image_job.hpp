// The body of the flash_image command, run as a coroutine on the shared task run time.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dispatcher/command_host.hpp"
#include "dispatcher/command_table.hpp"
#include "flasher_ops/flash/progress.hpp"

namespace velmora_flasher::dispatcher {

// Carries the flash job's progress events to the application's pages with their payloads'
// keys in the order the job wrote them; drops them where the commands run without a window.
flasher_ops::flash::EventEmitter window_emitter(std::shared_ptr<const CommandHost> host);

asio::awaitable<Reply> run_flash_image(std::shared_ptr<const CommandHost> host, nlohmann::json args);

}  // namespace velmora_flasher::dispatcher
