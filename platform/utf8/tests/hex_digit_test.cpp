// Every byte value against its hexadecimal digit value.
#include <gtest/gtest.h>

#include <string_view>

#include "platform_utf8/hex_digit.hpp"

namespace {

TEST(HexDigit, OnlyTheTwentyTwoDigitCharactersHaveAValue) {
  constexpr std::string_view digits = "0123456789abcdef";
  constexpr std::string_view upper = "ABCDEF";
  // An int counter can pass 255 and end the loop; an 8-bit one would wrap before reaching 256.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    int expected = -1;
    if (const auto at = digits.find(c); at != std::string_view::npos) expected = static_cast<int>(at);
    // 'B' is at index 1 here, so 11 is expected; characters found in neither string keep -1.
    if (const auto at = upper.find(c); at != std::string_view::npos) expected = static_cast<int>(at) + 10;
    EXPECT_EQ(platform::utf8::hex_digit_value(c), expected) << "byte " << b;
  }
}

}  // namespace
