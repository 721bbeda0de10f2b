// Per-user directories after the XDG Base Directory conventions, and the system temporary
// directory. Every function reads the environment afresh, so a change is seen by the next call;
// none of them creates a directory.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform_core/result.hpp"

namespace platform::paths {

// HOME when set and not empty, else the home directory of the current user's password entry.
// Failure: "This system has no home directory".
platform::Result<std::filesystem::path> home_dir();

// XDG_DATA_HOME when absolute, else home/.local/share. Failure: "This system has no data directory".
platform::Result<std::filesystem::path> data_dir();

// XDG_CACHE_HOME when absolute, else home/.cache. Failure: "This system has no cache directory".
platform::Result<std::filesystem::path> cache_dir();

// XDG_CONFIG_HOME when absolute, else home/.config. Failure: "This system has no config directory".
platform::Result<std::filesystem::path> config_dir();

// The application's own folder (named after its identifier, such as "one.velmora.flasher")
// inside each of the directories above; same failures.
platform::Result<std::filesystem::path> app_data_dir(std::string_view app_id);
platform::Result<std::filesystem::path> app_cache_dir(std::string_view app_id);
platform::Result<std::filesystem::path> app_config_dir(std::string_view app_id);

// TMPDIR when set and not empty, else "/tmp". Never fails.
std::filesystem::path temp_dir();

}  // namespace platform::paths
