// Case folding for text that is ASCII by its format: URL schemes, file suffixes, hex digests,
// FAT short names. Only 'A' to 'Z' change: folding by the locale could alter other bytes, and
// with them UTF-8 sequences, or make a control character equal to "%" or ".".
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace platform::utf8 {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Equal once both sides are folded with ascii_lower.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace platform::utf8
