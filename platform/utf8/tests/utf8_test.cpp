// Well-formedness at the edges of every sequence length, decoded values, and repair byte by byte.
#include <gtest/gtest.h>

#include <string>

#include "platform_utf8/utf8.hpp"

namespace {

using platform::utf8::append;
using platform::utf8::decode_at;
using platform::utf8::is_valid;
using platform::utf8::replace_invalid_bytes;
using platform::utf8::replace_invalid_sequences;

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, AcceptsExactlyTheWellFormedSequences) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii\n", true},
      {std::string("\0", 1), true},
      {"\xC2\x80", true},              // U+0080, smallest two-byte
      {"\xDF\xBF", true},              // U+07FF
      {"\xE0\xA0\x80", true},          // U+0800, smallest three-byte
      {"\xED\x9F\xBF", true},          // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},          // U+E000, just above them
      {"\xEF\xBF\xBF", true},          // U+FFFF
      {"\xF0\x90\x80\x80", true},      // U+10000, smallest four-byte
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF, the last
      {"\xC0\x80", false},             // overlong NUL
      {"\xC1\xBF", false},             // overlong U+007F
      {"\xE0\x9F\xBF", false},         // overlong U+07FF
      {"\xF0\x8F\xBF\xBF", false},     // overlong U+FFFF
      {"\xED\xA0\x80", false},         // U+D800
      {"\xED\xBF\xBF", false},         // U+DFFF
      {"\xF4\x90\x80\x80", false},     // U+110000
      {"\xF5\x80\x80\x80", false},
      {"\xF8\x88\x80\x80\x80", false}, // five-byte form
      {"\xFF", false},
      {"\x80", false},                 // lone continuation
      {"\xE2\x82", false},             // cut short
      {"a\xF0\x9F\x98", false},        // cut short at the end
      {"\xC3(", false},                // continuation missing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(is_valid(c.bytes), c.valid);
    EXPECT_EQ(replace_invalid_bytes(c.bytes) == c.bytes, c.valid);
    EXPECT_EQ(replace_invalid_sequences(c.bytes) == c.bytes, c.valid);
  }
}

TEST(Utf8, DecodesValuesAndLengths) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  struct Step {
    std::size_t pos;
    char32_t value;
    std::size_t length;
  };
  for (const auto& step : {Step{0, U'a', 1}, Step{1, 0xE9, 2}, Step{3, 0x20AC, 3}, Step{6, 0x1F600, 4}}) {
    const auto d = decode_at(text, step.pos);
    ASSERT_TRUE(d) << step.pos;
    EXPECT_EQ(d->value, step.value);
    EXPECT_EQ(d->length, step.length);
  }
  EXPECT_FALSE(decode_at(text, 2));  // a continuation byte starts nothing
}

TEST(Utf8, EncodesEveryLengthSoThatItDecodesBack) {
  struct Case {
    char32_t value;
    std::string bytes;
  };
  const Case cases[] = {{0x00, std::string("\0", 1)}, {0x7F, "\x7F"},         {0x80, "\xC2\x80"},
                        {0x7FF, "\xDF\xBF"},         {0x800, "\xE0\xA0\x80"}, {0xFFFD, kFffd},
                        {0xFFFF, "\xEF\xBF\xBF"},     {0x10000, "\xF0\x90\x80\x80"},
                        {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  for (const auto& c : cases) {
    std::string out = "x";
    append(out, c.value);
    EXPECT_EQ(out, "x" + c.bytes) << static_cast<unsigned>(c.value);
    const auto d = decode_at(out, 1);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->value, c.value);
    EXPECT_EQ(d->length, c.bytes.size());
  }
}

TEST(Utf8, ReplacesEachByteThatBelongsToNoWellFormedSequence) {
  EXPECT_EQ(replace_invalid_bytes("a\xC3(b"), "a" + kFffd + "(b");
  EXPECT_EQ(replace_invalid_bytes("\xE2\x82"), kFffd + kFffd);
  EXPECT_EQ(replace_invalid_bytes("\xED\xA0\x80x"), kFffd + kFffd + kFffd + "x");
  EXPECT_EQ(replace_invalid_bytes("\xC3\xA9\xFF\xC3\xA9"), "\xC3\xA9" + kFffd + "\xC3\xA9");
  EXPECT_EQ(replace_invalid_bytes(std::string("\0\x80", 2)), std::string("\0", 1) + kFffd);
}

// The two policies differ only in how many U+FFFD an ill-formed run becomes.
TEST(Utf8, ReplacesEachMaximalIllFormedSubsequenceOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xE2\x82", kFffd},                                   // a three-byte start cut short
      {"\xF0\x9F\x98", kFffd},                               // a four-byte start cut short
      {"\xE2\x82(", kFffd + "("},
      {"\xED\xA0\x80x", kFffd + kFffd + kFffd + "x"},        // a surrogate: no prefix is valid
      {"\xC0\xAF", kFffd + kFffd},                            // overlong: each byte alone
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // beyond U+10FFFF
      {"\xC3\xA9\xFF\xC3\xA9", "\xC3\xA9" + kFffd + "\xC3\xA9"},
      {"\x80\x80", kFffd + kFffd},
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(replace_invalid_sequences(bytes), expected) << ::testing::PrintToString(bytes);
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEnds) {
  using platform::utf8::trim_white_space;
  const std::pair<std::string, std::string> cases[] = {
      {"\xe3\x80\x80 a\xc2\xa0" "b \xe2\x80\xa9\n", "a\xc2\xa0" "b"},  // inner white space stays
      {" \t\n\v\f\r\xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80", ""},
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero width space is not White_Space
      {"\xc3\xa9", "\xc3\xa9"},
      {"x\x85", "x\x85"},  // a lone byte is not U+0085
      {"x\xc2\x85", "x"},
      {" \xff ", "\xff"},
      {std::string("\0 ", 2), std::string("\0", 1)},
  };
  for (const auto& [text, trimmed] : cases) {
    EXPECT_EQ(trim_white_space(text), trimmed) << ::testing::PrintToString(text);
  }
}

}  // namespace
