// ASCII case folding against every byte value and a few texts with bytes outside ASCII.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform_utf8/ascii_case.hpp"

namespace {

using platform::utf8::ascii_iequals;
using platform::utf8::ascii_lower;

TEST(AsciiCase, OnlyTheTwentySixCapitalsChange) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const char expected = b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : c;
    EXPECT_EQ(ascii_lower(c), expected) << "byte " << b;
  }
}

TEST(AsciiCase, TextIsFoldedByteByByteAndComparedWhole) {
  struct Row {
    std::string_view text;
    std::string_view lower;
  };
  const Row rows[] = {
      {"", ""},
      {"HTTPS", "https"},
      {".WebP", ".webp"},
      {"\xC3\x89T\xC3\x89.TXT", "\xC3\x89t\xC3\x89.txt"},  // "ÉTÉ.TXT": the UTF-8 bytes stay
      {std::string_view("A\0Z", 3), std::string_view("a\0z", 3)},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ascii_lower(row.text), std::string(row.lower)) << row.text;
    EXPECT_TRUE(ascii_iequals(row.text, row.lower)) << row.text;
  }
  EXPECT_TRUE(ascii_iequals("%2E", "%2e"));
  EXPECT_FALSE(ascii_iequals("%2e", "%2e."));
  EXPECT_FALSE(ascii_iequals("\x0e", "."));  // a control character is never a dot
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));  // "É" and "é" differ outside ASCII
}

}  // namespace
