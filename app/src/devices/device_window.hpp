// A drone's own dashboard in a window of the application: one window per drone title, brought
// forward when it is already open. The page is an outside page: it gets no command channel,
// no events, a web context of its own and http(s) navigation only.
#pragma once

#include <string>
#include <string_view>

#include "platform_core/result.hpp"
#include "platform_webview/app_handle.hpp"

namespace velmora_flasher::devices {

inline constexpr int kDeviceWindowWidth = 1100;
inline constexpr int kDeviceWindowHeight = 760;
inline constexpr int kDeviceWindowMinWidth = 700;
inline constexpr int kDeviceWindowMinHeight = 500;

// "device-" and the title with every character but an ASCII letter or digit replaced by one
// "-" (one per character, whatever its length in bytes).
std::string device_window_label(std::string_view title);

// Focuses the open window of that title without navigating it, or opens one on `url`;
// "Not a valid address: {}" when a new window is needed and `url` does not parse.
platform::Status open_device_window(const platform::webview::AppHandle& app, const std::string& url,
                                    const std::string& title);

}  // namespace velmora_flasher::devices
