// Text from outside tools as UTF-8, each ill-formed sequence replaced by U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace flasher_ops::lib {

std::string lossy_utf8(std::string_view bytes);

}  // namespace flasher_ops::lib
