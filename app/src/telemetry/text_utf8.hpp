// Small UTF-8 helpers the telemetry and debug code share: validity and Unicode white space.
#pragma once

#include <string>
#include <string_view>

namespace velmora_flasher::telemetry {

bool is_valid_utf8(std::string_view text);

// True when every character is Unicode white space (or the text is empty).
bool is_white_space_only(std::string_view text);

// Invalid sequences replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace velmora_flasher::telemetry
