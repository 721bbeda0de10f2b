// The debug API's HTTP server: guard, routing, start-up.
#include <httplib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <system_error>

#include "debugapi/debug_api.hpp"
#include "debugapi/debug_http_server.hpp"
#include "debugapi/debug_port.hpp"
#include "debugapi/disks.hpp"
#include "debugapi/peer_user.hpp"
#include "platform_webview/app_handle.hpp"
#include "telemetry/event_log.hpp"
#include "telemetry/telemetry_context.hpp"

namespace velmora_flasher::debugapi {
namespace {

using HandlerResponse = httplib::Server::HandlerResponse;

void send(httplib::Response& res, const DebugResponse& reply) {
  res.status = reply.status;
  res.set_content(reply.body, reply.content_type.c_str());
}

// Only the names this process answers to on the loopback address. A page that reached us
// through DNS rebinding carries its own host name here, and is refused.
bool host_allowed(const httplib::Request& req, std::uint16_t port) {
  if (!req.has_header("Host")) return false;
  const std::string host = req.get_header_value("Host");
  const std::string suffix = ":" + std::to_string(port);
  return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

std::optional<std::uint64_t> parse_tail(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

void configure_debug_server(httplib::Server& server, std::shared_ptr<const DebugApiContext> context,
                            const std::shared_ptr<std::uint16_t>& bound_port) {
  server.set_payload_max_length(action_body_limit);

  // Runs before routing, for every path and method: the header guard, the Host check, and the
  // 405 answer for a known path asked with another method.
  server.set_pre_routing_handler([bound_port](const httplib::Request& req, httplib::Response& res) {
    // Any local user can reach the loopback port; only this user's programs and root's get in.
    const auto peer = connection_peer_uid({req.remote_addr, req.remote_port}, {req.local_addr, req.local_port});
    if (!peer_user_allowed(peer)) {
      send(res, debug_error_reply(403, peer_message));
      return HandlerResponse::Handled;
    }
    const bool has = req.has_header(std::string(debug_header));
    if (!has || req.get_header_value(std::string(debug_header), 0) != "1") {
      send(res, debug_error_reply(403, guard_message));
      return HandlerResponse::Handled;
    }
    if (!host_allowed(req, *bound_port)) {
      send(res, debug_error_reply(403, "The Host header must be 127.0.0.1:" + std::to_string(*bound_port) +
                                           " or localhost:" + std::to_string(*bound_port) + "."));
      return HandlerResponse::Handled;
    }
    static const std::set<std::string> get_paths{"/health", "/state", "/disks", "/events"};
    const bool is_get = req.method == "GET" || req.method == "HEAD";
    if ((get_paths.contains(req.path) && !is_get) || (req.path == "/action" && req.method != "POST")) {
      res.status = 405;
      res.set_header("Allow", req.path == "/action" ? "POST" : "GET, HEAD");
      return HandlerResponse::Handled;
    }
    return HandlerResponse::Unhandled;
  });

  server.Get("/health", [context](const httplib::Request&, httplib::Response& res) {
    send(res, debug_health(*context));
  });
  server.Get("/state", [context](const httplib::Request&, httplib::Response& res) {
    send(res, debug_state(*context));
  });
  // Read through a content reader: the plain handler would parse a body sent as a form
  // (curl's default content type) as query parameters, and refuse one over 8 KiB.
  server.Post("/action", [context](const httplib::Request&, httplib::Response& res,
                                   const httplib::ContentReader& content) {
    std::string body;
    const bool complete = content([&body](const char* data, std::size_t length) {
      body.append(data, length);
      return body.size() <= action_body_limit;
    });
    if (!complete) {
      if (res.status != 413 && body.size() <= action_body_limit) {
        res.status = 400;
        res.set_content("Bad Request: the body could not be read", "text/plain");
        return;
      }
      res.status = 413;
      res.set_content("Payload Too Large: the body is over " + std::to_string(action_body_limit) + " bytes",
                      "text/plain");
      return;
    }
    send(res, debug_action(*context, body));
  });
  server.Get("/disks", [context](const httplib::Request&, httplib::Response& res) {
    send(res, debug_disks(*context));
  });
  server.Get("/events", [context](const httplib::Request& req, httplib::Response& res) {
    std::uint64_t tail = 20;
    if (req.has_param("tail")) {
      const auto parsed = parse_tail(req.get_param_value("tail"));
      if (!parsed) {
        res.status = 400;
        res.set_content("Invalid query: tail must be an unsigned decimal number", "text/plain");
        return;
      }
      tail = *parsed;
    }
    send(res, debug_events(*context, tail));
  });
}

void serve_debug_api(std::shared_ptr<const DebugApiContext> context, std::uint16_t port) {
  DebugHttpServer server;
  auto bound_port = std::make_shared<std::uint16_t>(port);
  configure_debug_server(server, std::move(context), bound_port);
  errno = 0;
  int bound = -1;
  if (port == 0) {
    bound = server.bind_to_any_port("127.0.0.1");
  } else if (server.bind_to_port("127.0.0.1", port)) {
    bound = port;
  }
  if (bound <= 0) {
    const int error = errno != 0 ? errno : EADDRNOTAVAIL;
    std::fprintf(stderr, "debug api cannot listen on 127.0.0.1:%u: %s\n", static_cast<unsigned>(port),
                 std::error_code(error, std::generic_category()).message().c_str());
    return;
  }
  *bound_port = static_cast<std::uint16_t>(bound);
  if (!server.listen_after_bind()) {
    std::fprintf(stderr, "debug api stopped: %s\n", "the listening socket failed");
  }
}

DebugApiContext debug_api_context(const platform::webview::AppHandle& app) {
  DebugApiContext context;
  context.app_version = app.context().version;
  const auto telemetry = telemetry::telemetry_context(app);
  context.log_path = [telemetry] { return telemetry::telemetry_log_path(telemetry); };
  context.emit = [app](std::string_view event, nlohmann::json payload) { return app.emit(event, std::move(payload)); };
  context.pending = &app.state<Pending>();
  context.list_disks = list_disks_for_debug;
  return context;
}

void start_debug_api(const platform::webview::AppHandle& app) {
  const char* env = std::getenv("VELMORA_FLASHER_DEBUG_PORT");
  const auto arguments = process_arguments();
  const auto environment = env ? std::optional<std::string>(env) : std::nullopt;
  const auto port = choose_debug_port(arguments, environment);
  if (!port) {
    // An operator who asked for the API learns why there is none; the window opens anyway.
    if (auto refusal = debug_port_refusal(arguments, environment)) std::fprintf(stderr, "%s\n", refusal->c_str());
    return;
  }
  auto context = std::make_shared<const DebugApiContext>(debug_api_context(app));
  // The server blocks its thread for the life of the process, so it takes one of the blocking
  // pool's threads rather than an async worker.
  app.spawn_blocking([context, port = *port] { serve_debug_api(context, port); });
}

}  // namespace velmora_flasher::debugapi
