// Checks that run before anything touches a card: the image is a regular file, the local disk
// has room to decompress, the image fits the card, and fight mode does not leave the image's
// default login open. Each answers nothing or one message and changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "flasher_core/provision/records.hpp"
#include "platform_core/result.hpp"

namespace flasher_ops::validation {

// Fewest characters of an SSH password that satisfies fight mode.
inline constexpr std::size_t fight_mode_min_password = 12;

// The canonical path of an existing regular file that this user may read, or "Image path does
// not resolve: {}" / "Image path is not a file" / "Image path is not readable: {}".
platform::Result<std::filesystem::path> check_image_path(const std::filesystem::path& path);

// "Insufficient disk space: {:.1} GB available, {:.1} GB required", "Failed to check available
// disk space" or "Invalid path: {}".
platform::Status check_host_disk_space(const std::filesystem::path& dir, std::uint64_t required);

// A card size of 0 (unknown) passes. "Card too small: the image needs {} but {} holds {} — use
// a larger card."
platform::Status check_card_capacity(std::uint64_t image_bytes, std::uint64_t card_bytes,
                                     std::string_view target);

// With fight mode on: SSH off, a non-blank key, or a password of at least 12 characters.
platform::Status check_fight_mode_access(const flasher_core::provision::ProvisionConfig& config);

// A disk path of the form "/dev/sd" followed by lower-case letters only.
platform::Status validate_disk_path(std::string_view path);

}  // namespace flasher_ops::validation
