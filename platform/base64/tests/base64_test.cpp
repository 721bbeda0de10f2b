// Encoding against the RFC 4648 vectors and the strict decoder's refusals.
#include "platform_base64/base64.hpp"

#include <random>

#include <gtest/gtest.h>

namespace platform::base64 {
namespace {

// Checks the encoders against known texts, round trips through the decoder, and the exact reason
// given for each refused text. The tables pair an input with its expected result, and the failure
// messages name the input, so a broken row can be found from the output.
TEST(Base64, EncodesTheRfcVectorsInEveryForm) {
  struct Case {
    std::string_view plain, padded, unpadded;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.plain), c.padded) << c.plain;
    EXPECT_EQ(encode_unpadded(c.plain), c.unpadded) << c.plain;
    auto back = decode_to_string(c.padded);
    // The assertion leaves the test before the value is read below, and its message, which reads
    // the error, is evaluated only on failure.
    ASSERT_TRUE(back.has_value()) << c.padded << ": " << back.error();
    EXPECT_EQ(*back, c.plain);
  }
  // The two alphabets differ only in the last two symbols.
  const std::string high("\xfb\xff\xbf", 3);
  // The 24 bits split into 62, 63, 62, 63, so both differing symbols appear.
  EXPECT_EQ(encode(high), "+/+/");
  EXPECT_EQ(encode_url_unpadded(high), "-_-_");
  // 0xff splits into 63 and, with four zero bits added, 48: "_" and "w".
  EXPECT_EQ(encode_url_unpadded(std::string("\xff", 1)), "_w");
}

TEST(Base64, RoundTripsEveryLengthAndByteValue) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(7);
  for (std::size_t len = 0; len < 70; ++len) {
    std::vector<std::uint8_t> bytes(len);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    // Replaces the random bytes with a pattern that wraps at 256 (k = 7 gives 259, stored as 3);
    // as 37 is odd, the 69 values are all different.
    if (len == 69) {
      for (std::size_t k = 0; k < len; ++k) bytes[k] = static_cast<std::uint8_t>(k * 37);
    }
    auto text = encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = decode(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, bytes) << "length " << len;
  }
}

TEST(Base64, RefusesEverythingButCanonicalText) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // The reason depends on the order of the decoder's checks: "Zm=v" stops at "=" and meets data
  // after it, so it fails on padding, while "Zm9vZ" passes the scan and fails on length.
  const Case cases[] = {
      {"Zm9v\nYmFy", "invalid character 0x0a at offset 4"},
      {"Zm9vYmFy\n", "invalid character 0x0a at offset 8"},
      {" Zm9v", "invalid character 0x20 at offset 0"},
      {"Zm-v", "invalid character '-' at offset 2"},
      {"Zm9_", "invalid character '_' at offset 3"},
      {"Zm9v\xc3\xa9", "invalid character 0xc3 at offset 4"},
      {"Zm9vZ", "invalid length 5"},
      {"Z", "invalid length 1"},
      {"Zg", "invalid padding"},
      {"Zm8", "invalid padding"},
      {"Zg=", "invalid padding"},
      {"Zg===", "invalid padding"},
      {"Zm8==", "invalid padding"},
      {"Zm9v=", "invalid padding"},
      {"====", "invalid padding"},
      {"Zg==Zm9v", "invalid padding"},
      {"Zm=v", "invalid padding"},
      {"Zh==", "invalid last character 'h' at offset 1"},
      {"Zm9=", "invalid last character '9' at offset 2"},
      {"Zm9vYh==", "invalid last character 'h' at offset 5"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.text);
    ASSERT_FALSE(r.has_value()) << "accepted: " << c.text;
    EXPECT_EQ(r.error(), c.reason) << c.text;
  }
}

}  // namespace
}  // namespace platform::base64
