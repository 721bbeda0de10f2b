// Random name suffixes from the kernel's random source: n bytes as 2n lower-case hex digits.
#pragma once

#include <cstddef>
#include <string>

namespace flasher_ops::validation {

// There is no predictable fallback: when the random source fails this throws
// std::runtime_error("OS randomness"), which ends the calling task.
std::string random_bytes(std::size_t n);

}  // namespace flasher_ops::validation
