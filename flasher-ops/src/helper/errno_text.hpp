// The system's description of an errno value, for messages of the helper and its launch.
#pragma once

#include <cstring>
#include <string>

namespace flasher_ops::helper {

inline std::string errno_text(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace flasher_ops::helper
