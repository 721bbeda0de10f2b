// Cleaning, quoting and WPA key derivation for card texts.
#include <gtest/gtest.h>

#include <string>

#include "flasher_core/provision/text_helpers.hpp"
#include "flasher_core/provision/wpa_psk.hpp"

namespace fp = flasher_core::provision;

namespace {

// One row of the tables below: a text and what the helper under test must make of it.
struct Case {
  std::string input;
  std::string expected;
};

TEST(TextHelpers, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  // Blanks inside the text stay, and a text of blanks alone becomes empty.
  const Case cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\r\n x \v\f", "x"},
      {"\u00a0\u3000name\u2028\u2029\u0085", "name"},
      {"\u200b zero-width is not white space \u200b", "\u200b zero-width is not white space \u200b"},
      {"é ", "é"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fp::trim(c.input), c.expected) << c.input;
}

TEST(TextHelpers, StripControlCharsRemovesC0DelAndC1Only) {
  // The first literal is split after \x7f because the following "e" is a hex digit and would join
  // the escape. Removal goes by code point: the dash in the last row contains the bytes 0x80 and
  // 0x94, which lie in the C1 range as numbers but must stay. U+00A0 is the first code point after
  // C1 and stays too.
  const Case cases[] = {
      {"a\tb\rc\nd\x7f" "e\u0085f", "abcdef"},
      {std::string("x\0y", 3), "xy"},
      {"\u009f\u0080", ""},
      {"keep\u00a0ümlaut — 漢字 😀", "keep\u00a0ümlaut — 漢字 😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(fp::strip_control_chars(c.input), c.expected) << c.input;
}

TEST(TextHelpers, CleanOptionalText) {
  EXPECT_EQ(fp::clean_optional_text(std::nullopt), std::nullopt);
  // A text with nothing left after cleaning becomes nullopt, not an empty string, so callers have
  // one form of "absent" to test for.
  EXPECT_EQ(fp::clean_optional_text(std::string(" \t\r\n \x01 ")), std::nullopt);
  EXPECT_EQ(fp::clean_optional_text(std::string("")), std::nullopt);
  // The inner tab vanishes without leaving a space, while blanks at the ends are trimmed.
  EXPECT_EQ(fp::clean_optional_text(std::string(" ab\tcd ")), std::optional<std::string>("abcd"));
}

TEST(TextHelpers, QuotingHelpers) {
  EXPECT_EQ(fp::quote_double(""), "\"\"");
  EXPECT_EQ(fp::quote_double("a\\b"), "\"a\\\\b\"");
  // Only backslash and double quote are escaped. The dollar sign stays as it is, so the result is
  // no protection against expansion in a shell.
  EXPECT_EQ(fp::quote_double("say \"hi\" 'x' $y"), "\"say \\\"hi\\\" 'x' $y\"");
  EXPECT_EQ(fp::escape_single_quotes("plain \"text\""), "plain \"text\"");
  EXPECT_EQ(fp::escape_single_quotes("it's"), "it'\\''s");
  // Each apostrophe becomes four characters, and the surrounding quotes are left to the caller.
  EXPECT_EQ(fp::escape_single_quotes("''"), "'\\'''\\''");
}

TEST(TextHelpers, IndentBlockLines) {
  // Each line gets six spaces and a single line feed, whether it ended in CRLF, LF or nothing. An
  // empty line is indented as well, but an empty text has no lines and stays empty.
  const Case cases[] = {
      {"", ""},
      {"a", "      a\n"},
      {"a\n", "      a\n"},
      {"a\r\nb\r\n", "      a\n      b\n"},
      {"a\n\nb", "      a\n      \n      b\n"},
      {"\n", "      \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(fp::indent_block_lines(c.input), c.expected) << c.input;
}

TEST(TextHelpers, HexLowerAndYamlLineBreaks) {
  EXPECT_EQ(fp::hex_lower(std::string_view("abc")), "616263");
  // The length is given because the middle byte is a NUL; it must appear as "00" with its leading
  // zero.
  EXPECT_EQ(fp::hex_lower(std::string_view("\xff\x00\x0a", 3)), "ff000a");
  // U+2027 directly precedes the two removed characters and shares their first two bytes, so it
  // catches a match that is too wide.
  EXPECT_EQ(fp::strip_yaml_line_breaks("a\u2028b\u2029c\u2027"), "abc\u2027");
}

TEST(TextHelpers, HostLabelRule) {
  // The limit is 63 characters. Hyphens may stand only inside the label, and the trailing line
  // feed must make the whole name fail.
  const std::pair<std::string, bool> cases[] = {
      {"drone-01", true},          {"a", true},
      {"0", true},                 {std::string(63, 'a'), true},
      {std::string(64, 'a'), false}, {"", false},
      {"Drone", false},            {"-drone", false},
      {"drone-", false},           {"dr_one", false},
      {"drone.local", false},      {"drone\n", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(fp::is_host_label(name), ok) << name;
}

TEST(WpaPsk, MatchesPublishedPassphraseVectors) {
  // The SSID comes first and the password second; both are strings, so swapping them would
  // compile.
  EXPECT_EQ(fp::derive_wpa_psk("IEEE", "password"),
            "f42c6fc52df0ebef9ebb4b90b38a5f902e83fe1b135a70e23aed762e9710a12e");
  EXPECT_EQ(fp::derive_wpa_psk("ThisIsASSID", "ThisIsAPassword"),
            "0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af");
}

TEST(WpaPsk, ChoosesBetweenOpenRawAndDerived) {
  const std::string hex_upper(64, 'A');
  // 22 digits and 42 nines make 64 characters, the length at which a password of hex digits is
  // taken as the key itself.
  const std::string hex_mixed = "0123456789abcdefABCDEF" + std::string(42, '9');
  std::string hex_lower_mixed = hex_mixed;
  // tolower is undefined for negative values, hence the detour through unsigned char.
  for (char& c : hex_lower_mixed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  EXPECT_EQ(fp::wpa_psk_for("net", ""), std::nullopt);
  // A raw key is passed on in lower case, not derived again.
  EXPECT_EQ(fp::wpa_psk_for("net", hex_upper), std::string(64, 'a'));
  EXPECT_EQ(fp::wpa_psk_for("net", hex_mixed), hex_lower_mixed);

  const std::string derived_cases[] = {
      std::string(63, 'a'),                      // one digit short
      std::string(63, 'a') + "g",                // one non-hex letter
      std::string(62, 'a') + "é",                // 64 bytes, but not all hex
      std::string(64, 'a') + " ",                // 65 bytes
  };
  for (const auto& password : derived_cases) {
    const auto psk = fp::wpa_psk_for("net", password);
    ASSERT_TRUE(psk.has_value());
    EXPECT_EQ(*psk, fp::derive_wpa_psk("net", password));
    // A password passed through unchanged would also be 64 characters long in two of the cases, so
    // the size alone proves little.
    EXPECT_NE(*psk, password);
    EXPECT_EQ(psk->size(), 64u);
  }
  // Lengths outside the standard's range are still derived, never refused.
  EXPECT_EQ(fp::wpa_psk_for("", "x")->size(), 64u);
}

}  // namespace
