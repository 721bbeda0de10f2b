// Where the application keeps its files: the backups under the data directory and the caches
// under the cache directory, both in a folder named after the application identifier. The paths
// are formed afresh at each call and never created here.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform_core/result.hpp"

namespace flasher_ops::app_dirs {

inline constexpr std::string_view app_id = "one.velmora.flasher";

// <data dir>/one.velmora.flasher/backups, or "This system has no data directory".
platform::Result<std::filesystem::path> backups_dir();

// <cache dir>/one.velmora.flasher (callers add "images", "velmorad", ...), or
// "This system has no cache directory".
platform::Result<std::filesystem::path> images_cache_dir();

// <cache dir>/one.velmora.flasher/images: the image cache and downloads.
platform::Result<std::filesystem::path> image_folder();

}  // namespace flasher_ops::app_dirs
