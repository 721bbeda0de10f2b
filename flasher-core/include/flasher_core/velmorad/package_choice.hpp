// Which images take the device daemon package and from which repository suite, which package
// of a suite's Packages index to take, how a downloaded package is checked and labelled.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <platform_semver/version.hpp>

namespace flasher_core::velmorad {

// The oldest image release that takes the package.
inline constexpr std::string_view kMinImage = "0.4.0-beta.4";

inline constexpr std::string_view kSuiteStable = "stable";
inline constexpr std::string_view kSuiteStaging = "staging";
inline constexpr std::string_view kSuiteDevelopment = "development";
inline constexpr std::string_view kSuiteTesting = "testing";

// The suite whose index carries the package for this image (file name or path), or absent
// when the image keeps the daemon it was built with.
std::optional<std::string_view> image_supports_velmorad(std::string_view image);

struct PackagesStanza {
  std::string version_tag;  // "v" and the package's semantic version
  std::string filename;     // relative to the repository root
  std::string sha256;       // 64 lower-case hex digits
  bool operator==(const PackagesStanza&) const = default;
};

// The arm64 velmorad stanza with the highest version (the later one on a tie), or absent.
std::optional<PackagesStanza> select_velmorad_package(std::string_view index);

// False for an absolute path or one with a ".." component.
bool path_has_no_parent_component(std::string_view path);

// "v0.5.0" stays, anything with a "-" gets " (beta)".
std::string release_version_label(std::string_view version);

// SHA-256 as 64 lower-case hex digits.
std::string velmorad_download_digest(std::span<const std::uint8_t> bytes);

}  // namespace flasher_core::velmorad
