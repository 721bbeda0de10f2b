// Choosing the debug API's port.
#include "debugapi/debug_port.hpp"

#include <fstream>
#include <sstream>

#include "telemetry/text_utf8.hpp"

namespace velmora_flasher::debugapi {

// Turns the command line and an environment value into a port, or into a line saying why there is
// none. The parser accepts 0 as a port, so callers must test for an empty optional, not for zero.
// The refusal repeats the choice first, and both take the same two inputs.
std::optional<std::uint16_t> parse_debug_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so value is at most 65535 before the next multiplication and
    // cannot wrap, however long the text. 65536 is refused here.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> choose_debug_port(const std::vector<std::string>& arguments,
                                               const std::optional<std::string>& environment) {
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] != "--debug-port") continue;
    const std::string& value = arguments[i + 1];
    if (telemetry::is_valid_utf8(value)) {
      if (auto port = parse_debug_port(value)) return port;
    }
    // An unusable first value falls through to the environment; a later --debug-port is not tried.
    break;
  }
  if (environment && telemetry::is_valid_utf8(*environment)) return parse_debug_port(*environment);
  return std::nullopt;
}

namespace {

constexpr std::string_view kPortRange = "a port number from 0 to 65535";

// The value as typed, when it can be shown on a terminal as it is.
std::string shown_value(const std::string& value) {
  if (value.empty()) return "an empty value";
  if (value.size() > 40) return "that value";
  for (const char c : value) {
    // Bytes from 0x80 up are refused whether char is signed or not: they are either negative or
    // above 0x7e.
    if (c < 0x20 || c > 0x7e) return "that value";
  }
  return "\"" + value + "\"";
}

}  // namespace

std::optional<std::string> debug_port_refusal(const std::vector<std::string>& arguments,
                                              const std::optional<std::string>& environment) {
  if (choose_debug_port(arguments, environment)) return std::nullopt;
  // Unlike the choice, this scan includes the last argument, to report an option with nothing
  // after it.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != "--debug-port") continue;
    if (i + 1 == arguments.size()) return "debug api is off: --debug-port needs " + std::string(kPortRange) + " after it";
    return "debug api is off: --debug-port needs " + std::string(kPortRange) + ", not " + shown_value(arguments[i + 1]);
  }
  if (environment) {
    return "debug api is off: VELMORA_FLASHER_DEBUG_PORT needs " + std::string(kPortRange) + ", not " +
           shown_value(*environment);
  }
  return std::nullopt;
}

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream raw;
  raw << in.rdbuf();
  std::vector<std::string> arguments;
  std::string current;
  for (const char c : raw.str()) {
    // A NUL ends each argument, so empty ones are kept in place. An unreadable file gives an empty
    // list.
    if (c == '\0') {
      arguments.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it is emptied before reuse.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  return arguments;
}

}  // namespace velmora_flasher::debugapi
