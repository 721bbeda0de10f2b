// The body of the flash_image command, run as a coroutine on the shared task run time.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dispatcher/command_host.hpp"
#include "dispatcher/command_table.hpp"

namespace velmora_flasher::dispatcher {

asio::awaitable<Reply> run_flash_image(std::shared_ptr<const CommandHost> host, nlohmann::json args);

}  // namespace velmora_flasher::dispatcher
