// Putting the device daemon package onto the card's FAT boot partition as one transaction:
// every change goes into a block cache first and reaches the card only when all steps worked.
#pragma once

#include <cstdint>
#include <span>

#include <flasher_core/device/card_device.hpp>
#include <flasher_core/provision/records.hpp>
#include <flasher_core/velmorad/outcome.hpp>
#include <platform_core/result.hpp>
#include <platform_fat/directory.hpp>

namespace flasher_core::velmorad {

inline constexpr std::string_view kUpdateDirectory = "velmora-update";
inline constexpr std::string_view kPackageFile = "velmorad.deb";
inline constexpr std::string_view kDigestFile = "velmorad.deb.sha256";

// `added` or `skipped` (the card then untouched); an error only when the card itself fails.
// `head` is the first megabyte the writer still holds; changes inside it are made there.
platform::Result<VelmoradOutcome> install_velmorad_on_boot_partition(device::CardDevice& target,
                                                                     std::span<std::uint8_t> head,
                                                                     const provision::VelmoradUpdate& update);

// The same with the package file already open (or why it could not be opened, which makes the
// outcome `skipped`): the helper opens it with the rights of the operator who started it.
platform::Result<VelmoradOutcome> install_velmorad_package(device::CardDevice& target, std::span<std::uint8_t> head,
                                                           const provision::VelmoradUpdate& update,
                                                           const platform::Result<int>& package_fd);

// Writes velmora-update/velmorad.deb and its .sha256 below `root`.
platform::Status copy_velmorad_into_boot_fs(std::span<const std::uint8_t> package,
                                            const provision::VelmoradUpdate& update, platform::fat::Directory& root);

// Rewrites "." and ".." of a directory created with long-name entries before them into the
// plain form, with ".." pointing at cluster 0; only the first match. Given only the bytes of
// the directory just created, never file data.
void normalise_dot_entries(std::span<std::uint8_t> block);

}  // namespace flasher_core::velmorad
