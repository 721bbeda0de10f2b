// Small UTF-8 helpers the telemetry and debug code share: validity, Unicode white space and
// repair of ill-formed bytes.
#pragma once

#include <string>
#include <string_view>

namespace velmora_flasher::telemetry {

bool is_valid_utf8(std::string_view text);

// True when every character is Unicode white space (or the text is empty).
bool is_white_space_only(std::string_view text);

// Every byte outside a well-formed sequence replaced by U+FFFD, one for each such byte.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace velmora_flasher::telemetry
