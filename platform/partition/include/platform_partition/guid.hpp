// A GPT GUID in its on-disk byte order, with the canonical upper-case text form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::partition {

struct Guid {
  std::array<std::uint8_t, 16> bytes{};

  static Guid from_disk(std::span<const std::uint8_t, 16> raw);
  // "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", either case; nothing else is accepted.
  static std::optional<Guid> parse(std::string_view text);

  std::string to_string() const;
  bool is_zero() const;
  bool operator==(const Guid&) const = default;
};

}  // namespace platform::partition
