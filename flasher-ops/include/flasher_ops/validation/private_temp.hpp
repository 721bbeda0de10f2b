// The private temporary directory "velmora-flasher-<uid>" under the system temporary directory,
// where the GUI process stages files for the root helper. It must be a real directory owned by
// this user and closed to everyone else.
#pragma once

#include <filesystem>

#include "platform_core/result.hpp"

namespace flasher_ops::validation {

// Creates it when missing, refuses a symbolic link or another user's directory, and sets mode
// 0700. "Failed to create temp dir: {}", "Failed to stat temp dir: {}", "{} is not a directory",
// "{} is owned by another user — refusing to stage a root-written image there", "Failed to lock
// down temp dir: {}".
platform::Result<std::filesystem::path> private_temp_dir();

}  // namespace flasher_ops::validation
