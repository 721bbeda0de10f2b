// Which port the debug API listens on: --debug-port on the command line first, then the
// environment variable VELMORA_FLASHER_DEBUG_PORT; without a usable one there is no API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_flasher::debugapi {

// "+"? then decimal digits only, at most 65535; leading zeros allowed; nothing trimmed.
std::optional<std::uint16_t> parse_debug_port(std::string_view text);

// Only the first "--debug-port" that has a following argument counts (argv[0] included in the
// scan); its value, if usable, wins over the environment's.
std::optional<std::uint16_t> choose_debug_port(const std::vector<std::string>& arguments,
                                               const std::optional<std::string>& environment);

// Why the API stays off although a port was asked for: the one line to print on standard
// error ("debug api is off: ..."), or none when it starts or nobody asked for it.
std::optional<std::string> debug_port_refusal(const std::vector<std::string>& arguments,
                                              const std::optional<std::string>& environment);

// This process's arguments as the kernel holds them (/proc/self/cmdline).
std::vector<std::string> process_arguments();

}  // namespace velmora_flasher::debugapi
