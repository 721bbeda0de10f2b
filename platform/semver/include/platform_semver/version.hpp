// A semantic version (Semantic Versioning 2.0.0), parsed strictly: three numeric components
// without leading zeros, optional pre-release identifiers after "-" and build metadata after
// "+". Printing gives back the parsed text.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  static std::optional<Version> parse(std::string_view text);
  std::string to_string() const;

  // Precedence as the standard defines it; build metadata plays no part.
  std::strong_ordering precedence(const Version& other) const;
  // Precedence, then build metadata as the final tie-break (none lowest, identifiers
  // compared like pre-release ones). Equal only when everything is equal.
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const = default;
};

}  // namespace platform::semver
