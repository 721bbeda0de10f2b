// Validity, Unicode white space, and repair of text for telemetry and debugging.
#include "telemetry/text_utf8.hpp"

#include <cstddef>

#include "platform_utf8/utf8.hpp"

namespace velmora_flasher::telemetry {
bool is_valid_utf8(std::string_view text) { return platform::utf8::is_valid(text); }

bool is_white_space_only(std::string_view text) { return platform::utf8::trim_white_space(text).empty(); }

std::string to_valid_utf8(std::string_view bytes) { return platform::utf8::replace_invalid_bytes(bytes); }

}  // namespace velmora_flasher::telemetry
