// The one error convention: an operation that can fail returns Result<T>, whose error is the
// English message that reaches the operator. Causes are appended after a colon.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

template <typename T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// "Failed to open image" + ": " + cause
inline std::unexpected<std::string> fail(std::string_view step, std::string_view cause) {
  std::string message(step);
  message += ": ";
  message += cause;
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace platform
