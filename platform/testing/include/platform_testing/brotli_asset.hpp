// Compressing a test's own asset texts into the form the app scheme serves them in.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace platform::testing {

std::vector<std::uint8_t> brotli_compress(std::string_view text);

}  // namespace platform::testing
