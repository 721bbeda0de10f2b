// File names: validation of long names, their UTF-16 form, ASCII short aliases with numeric
// tails, the checksum that ties long-name entries to their alias, and FAT's case folding.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform_core/result.hpp"

namespace platform::fat {

using ShortName = std::array<std::uint8_t, 11>;

Result<std::u16string> long_name_units(std::string_view utf8);
std::string utf8_from_units(std::u16string_view units);

struct ShortNameBasis {
  ShortName name{};
  bool needs_tail = false;  // the long name does not survive as an 8.3 name
  bool needs_long_name = false;
};
ShortNameBasis short_name_basis(std::string_view utf8);
// The basis with "~n" put at the end of its base part.
ShortName with_numeric_tail(const ShortName& basis, std::uint32_t n);

std::uint8_t short_name_checksum(const ShortName& name);
// "NAME.EXT", lower-cased where the entry's case flags ask for it.
std::string short_name_text(const ShortName& name, std::uint8_t case_flags = 0);

// Case-insensitive equality of two names as FAT compares them.
bool names_equal(std::string_view a, std::string_view b);

}  // namespace platform::fat
