// The system's description of an errno value, in the form the operator sees after a colon.
#pragma once

#include <cstring>
#include <string>

namespace flasher_core::device {

inline std::string sys_error_text(int error) {
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not live in the buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return std::string(text);
}

}  // namespace flasher_core::device
