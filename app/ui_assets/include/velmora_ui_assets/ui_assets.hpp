// The front end built from ui/, embedded in the executable Brotli-compressed.
#pragma once

#include <cstddef>

#include "platform_webview/assets.hpp"

namespace velmora_flasher::ui_assets {

platform::webview::AssetSet embedded_assets();
std::size_t embedded_content_bytes();     // sum of the files' sizes
std::size_t embedded_compressed_bytes();  // what they take in the executable

}  // namespace velmora_flasher::ui_assets
