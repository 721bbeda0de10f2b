// The localhost debug HTTP API: /health, /state, /action, /disks and /events on 127.0.0.1,
// every request guarded by the header X-Velmora-Flasher-Debug: 1 and by its Host header.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "debugapi/pending.hpp"
#include "flasher_ops/devices/block_devices.hpp"
#include "platform_core/result.hpp"

namespace httplib {
class Server;
}
namespace platform::webview {
class AppHandle;
}

namespace velmora_flasher::debugapi {

// How long a request handed to the window waits for the front end's debug_reply.
inline constexpr std::chrono::milliseconds window_reply_limit{10000};
// Largest /action body.
inline constexpr std::size_t action_body_limit = 2097152;

inline constexpr std::string_view debug_header = "X-Velmora-Flasher-Debug";
inline constexpr std::string_view guard_message =
    "Send the header X-Velmora-Flasher-Debug: 1 with every request.";
// Connections of other local users are refused before anything else.
inline constexpr std::string_view peer_message =
    "The debug API answers only programs of the user who runs Velmora Flasher.";
// Answer to a connection beyond the server's bound.
inline constexpr std::string_view busy_message = "The debug API is busy — try again in a moment.";
// Deepest nesting of arrays and objects in an /action body.
inline constexpr std::size_t action_depth_limit = 128;

// What the handlers need of the application; the GUI builds it from the application handle.
struct DebugApiContext {
  std::string app_version;
  std::function<platform::Result<std::filesystem::path>()> log_path;
  // Emits a window event to all of the application's webviews.
  std::function<platform::Status(std::string_view event, nlohmann::json payload)> emit;
  Pending* pending = nullptr;  // lives as long as the process
  // The writable disks and USB boards, as list_block_devices answers them.
  std::function<platform::Result<std::vector<flasher_ops::devices::BlockDevice>>()> list_disks;
  std::chrono::milliseconds reply_limit = window_reply_limit;
};

struct DebugResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// {"ok":false,"reason":message} with the given status.
DebugResponse debug_error_reply(int status, std::string_view message);

// The bridge: announces {"id","request"} as "debug://request" and waits for debug_reply.
DebugResponse forward_to_window(const DebugApiContext& context, nlohmann::json request);

// Route handlers.
DebugResponse debug_health(const DebugApiContext& context);
DebugResponse debug_state(const DebugApiContext& context);
DebugResponse debug_action(const DebugApiContext& context, std::string_view body);
DebugResponse debug_disks(const DebugApiContext& context);
// `tail` already parsed (default 20).
DebugResponse debug_events(const DebugApiContext& context, std::uint64_t tail);

// A value written compactly with object keys in byte order.
std::string sorted_json(const nlohmann::json& value);

// The server with its guard and routes, for `port` (the one it is bound to, for the Host check).
void configure_debug_server(httplib::Server& server, std::shared_ptr<const DebugApiContext> context,
                            const std::shared_ptr<std::uint16_t>& bound_port);

// Binds 127.0.0.1:port and serves until the process ends; the two failures go to stderr.
void serve_debug_api(std::shared_ptr<const DebugApiContext> context, std::uint16_t port);

// Chooses the port and, with one, starts the server on the blocking pool. Never fails.
void start_debug_api(const platform::webview::AppHandle& app);

// The production context of the running application.
DebugApiContext debug_api_context(const platform::webview::AppHandle& app);

}  // namespace velmora_flasher::debugapi
