// Ending the shared task run time when the application ends.
#pragma once

#include <chrono>

namespace platform::webview::detail {

// Stops the workers; true when they all ended within `grace`.
bool stop_runtime(std::chrono::milliseconds grace);

}  // namespace platform::webview::detail
