// The default window icon, drawn in code: a dark square with soft corners, an amber ring open
// at the top, a blue dot in the gap and a white lightning bolt in the middle.
#pragma once

#include "platform_webview/context.hpp"

namespace velmora_flasher::context {

platform::webview::Icon draw_window_icon();  // 32 by 32 RGBA, 4,096 bytes

}  // namespace velmora_flasher::context
