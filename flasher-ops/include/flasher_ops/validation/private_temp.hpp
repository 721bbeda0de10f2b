// The private temporary directory "tmp" in the application's folder of the operator's cache
// directory (<cache dir>/one.velmora.flasher/tmp), where the GUI process stages files for the
// root helper and keeps its temporary images. It must be a real directory owned by this user
// and closed to everyone else.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform_core/result.hpp"

namespace flasher_ops::validation {

inline constexpr std::string_view kPrivateTempFolder = "tmp";

// Creates it when missing, refuses a symbolic link or another user's directory, and sets mode
// 0700. "Failed to create temp dir: {}" (also when the system has no cache directory),
// "Failed to stat temp dir: {}", "{} is not a directory", "{} is owned by another user —
// refusing to stage a root-written image there", "Failed to lock down temp dir: {}".
platform::Result<std::filesystem::path> private_temp_dir();

// A path of its own for one job's image in that directory: "velmora-image-" followed by 16
// lower-case hex digits from the system's random source, and ".img". The card and the USB
// board writes both take their temporary image from here.
std::filesystem::path private_image_path(const std::filesystem::path& dir);

}  // namespace flasher_ops::validation
