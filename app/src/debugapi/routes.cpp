// The debug API's route handlers and its bridge to the window.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "debugapi/debug_api.hpp"
#include "platform_json/parse.hpp"
#include "telemetry/text_utf8.hpp"

namespace velmora_flasher::debugapi {
namespace {

constexpr std::string_view kBodyMessage = "The body must be a JSON object such as {\"action\":\"state\"}.";
constexpr std::string_view kWriteMessage =
    "Writing a card over the debug API needs VELMORA_FLASHER_DEBUG_ALLOW_WRITE=1 in the app's environment.";
constexpr std::string_view kTimeoutMessage = "The Flasher window did not answer in time.";

bool write_allowed() {
  const char* value = std::getenv("VELMORA_FLASHER_DEBUG_ALLOW_WRITE");
  return value != nullptr && std::string_view(value) == "1";
}

// The whole file, or the system's text for why it can't be read.
platform::Result<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::fail(std::error_code(errno, std::generic_category()).message());
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return platform::fail(std::error_code(error, std::generic_category()).message());
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

DebugResponse ok(const nlohmann::json& value) { return DebugResponse{200, sorted_json(value)}; }

nlohmann::json device_json(const flasher_ops::devices::BlockDevice& d) {
  // A generic object: its keys come out in byte order.
  return nlohmann::json{{"path", d.path},         {"name", d.name},       {"size", d.size},
                        {"size_human", d.size_human}, {"removable", d.removable}, {"mounted", d.mounted},
                        {"mount_points", d.mount_points}};
}

}  // namespace

std::string sorted_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

DebugResponse debug_error_reply(int status, std::string_view message) {
  // Written by hand: "ok" must come before "reason" whatever the JSON library does.
  return DebugResponse{status, "{\"ok\":false,\"reason\":" + sorted_json(std::string(message)) + "}"};
}

DebugResponse forward_to_window(const DebugApiContext& context, nlohmann::json request) {
  Pending& pending = *context.pending;
  auto [id, answer] = pending.register_request();
  nlohmann::json payload = nlohmann::json::object();
  payload["id"] = id;
  payload["request"] = std::move(request);
  const auto emitted = context.emit ? context.emit("debug://request", std::move(payload))
                                    : platform::Status(platform::fail("no window"));
  if (!emitted) {
    remove_pending_request(pending, id);
    return debug_error_reply(500, emitted.error());
  }
  // Whoever takes the waiter out of the map owns the outcome: when debug_reply took it just as
  // the time ran out, its value is on the way and is the answer.
  const bool ready = answer.wait_for(context.reply_limit) == std::future_status::ready;
  if (ready || !remove_pending_request(pending, id)) {
    try {
      return ok(answer.get());
    } catch (const std::future_error&) {
      // The responder went away without an answer: the same as no answer.
    }
  }
  return debug_error_reply(504, kTimeoutMessage);
}

DebugResponse debug_health(const DebugApiContext& context) {
  return ok(nlohmann::json{{"allowWrite", write_allowed()}, {"app", "velmora-flasher"}, {"version", context.app_version}});
}

DebugResponse debug_state(const DebugApiContext& context) {
  return forward_to_window(context, nlohmann::json{{"action", "state"}});
}

DebugResponse debug_action(const DebugApiContext& context, std::string_view body) {
  // The strict reader bounds the nesting: a body of a million "[" would otherwise exhaust the
  // stack of whatever walks it recursively. Of keys given twice, the last one counts.
  auto parsed = platform::json::parse_nlohmann(
      body, {.depth_limit = action_depth_limit, .duplicates = platform::json::DuplicateKeys::LastWins});
  if (!parsed) return debug_error_reply(400, kBodyMessage);
  nlohmann::json value = std::move(*parsed);
  const bool flash = value.is_object() && value.contains("action") && value["action"] == "flash";
  if (flash && !write_allowed()) return debug_error_reply(403, kWriteMessage);
  return forward_to_window(context, std::move(value));
}

DebugResponse debug_disks(const DebugApiContext& context) {
  const auto devices = context.list_disks ? context.list_disks()
                                          : platform::Result<std::vector<flasher_ops::devices::BlockDevice>>{};
  if (!devices) return debug_error_reply(500, devices.error());
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& device : *devices) rows.push_back(device_json(device));
  return ok(rows);
}

DebugResponse debug_events(const DebugApiContext& context, std::uint64_t tail) {
  const auto path = context.log_path ? context.log_path() : platform::fail("No log directory", "none");
  if (!path) return debug_error_reply(404, path.error());
  const auto read = read_whole_file(*path);
  if (!read) return debug_error_reply(404, read.error());
  const std::string& text = *read;
  if (!telemetry::is_valid_utf8(text)) return debug_error_reply(404, "stream did not contain valid UTF-8");

  std::vector<std::string_view> kept;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!telemetry::is_white_space_only(line)) kept.push_back(line);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  const std::size_t count = tail < kept.size() ? static_cast<std::size_t>(tail) : kept.size();
  nlohmann::json entries = nlohmann::json::array();
  for (std::size_t i = kept.size() - count; i < kept.size(); ++i) {
    nlohmann::json entry = nlohmann::json::parse(kept[i], nullptr, false);
    if (entry.is_discarded()) entry = nlohmann::json{{"raw", std::string(kept[i])}};
    entries.push_back(std::move(entry));
  }
  return ok(entries);
}

}  // namespace velmora_flasher::debugapi
