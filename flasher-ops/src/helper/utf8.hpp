// Whether bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF),
// and the text with every byte that is not part of such a sequence replaced by U+FFFD.
#pragma once

#include <string>
#include <string_view>

#include "platform_utf8/utf8.hpp"

namespace flasher_ops::helper {

inline bool valid_utf8(std::string_view s) { return platform::utf8::is_valid(s); }

inline std::string to_valid_utf8(std::string_view s) { return platform::utf8::replace_invalid_bytes(s); }

}  // namespace flasher_ops::helper
