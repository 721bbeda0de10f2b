// Device windows.
#include "devices/device_window.hpp"

#include <fmt/format.h>

#include "platform_core/try.hpp"
#include "platform_url/url.hpp"
#include "platform_utf8/utf8.hpp"

namespace velmora_flasher::devices {

// Works through the title by character rather than by byte, so "Bay é2" becomes "device-Bay--2":
// one "-" for the space and one for the two-byte letter.
std::string device_window_label(std::string_view title) {
  std::string label = "device-";
  std::size_t at = 0;
  while (at < title.size()) {
    const char c = title[at];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      label += c;
      ++at;
      continue;
    }
    auto decoded = platform::utf8::decode_at(title, at);
    label += '-';
    // A byte that does not decode counts as one character, so a malformed title still moves the
    // loop forward.
    at += decoded ? decoded->length : 1;
  }
  return label;
}

platform::Status open_device_window(const platform::webview::AppHandle& app, const std::string& url,
                                    const std::string& title) {
  const std::string label = device_window_label(title);
  // The label is the lookup key, and this comes before the address is parsed: a window already
  // open is focused even when `url` is not valid.
  if (auto open = app.window(label)) {
    // Un-minimising and showing are best efforts; only the focus decides the answer.
    (void)open->unminimize();
    (void)open->show();
    return open->set_focus();
  }
  auto parsed = platform::url::parse(url);
  if (!parsed) return platform::fail(fmt::format("Not a valid address: {}", parsed.error()));
  platform::webview::WindowConfig config;
  config.label = label;
  config.title = title;
  // The window gets the parser's own text of the address, not the caller's string.
  config.url = parsed->text();
  config.width = kDeviceWindowWidth;
  config.height = kDeviceWindowHeight;
  config.min_size = std::pair{kDeviceWindowMinWidth, kDeviceWindowMinHeight};
  TRY(app.create_window(std::move(config)));
  return {};
}

}  // namespace velmora_flasher::devices
