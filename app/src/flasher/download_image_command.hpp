// The download_image command's body: the image download with its progress sent to every
// webview and its telemetry event recorded, whatever the outcome.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dispatcher/command_host.hpp"
#include "dispatcher/command_table.hpp"

namespace velmora_flasher::dispatcher {

asio::awaitable<Reply> run_download_image(std::shared_ptr<const CommandHost> host, nlohmann::json args);

}  // namespace velmora_flasher::dispatcher
