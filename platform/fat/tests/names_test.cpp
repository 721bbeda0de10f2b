// Short aliases and FAT's case-insensitive name comparison.
#include <gtest/gtest.h>

#include "names.hpp"

namespace {

using namespace platform::fat;

// Checks the 8.3 alias built from a long name, the two flags returned with it, the numeric tail
// that overwrites its end, and name comparison without regard to case. Aliases are compared as
// eleven characters, padded with spaces and without a dot.
std::string text(const ShortName& n) { return std::string(n.begin(), n.end()); }

TEST(ShortNames, BasisFollowsTheEightDotThreeRules) {
  struct Case {
    const char* name;
    const char* basis;
    bool tail;
    bool long_name;
  };
  // In these cases a tail goes with a dropped, replaced or cut character; lower case alone, as in
  // cmdline.txt, asks just for a long name.
  const Case cases[] = {
      {"CMDLINE.TXT", "CMDLINE TXT", false, false},
      {"cmdline.txt", "CMDLINE TXT", false, true},
      {"user-data", "USER-DAT   ", true, true},
      {"velmorad.deb.sha256", "VELMORADSHA", true, true},
      {"meta-data", "META-DAT   ", true, true},
      {".hidden", "HIDDEN     ", true, true},
      {"my file.txt", "MYFILE  TXT", true, true},
      {"na\xc3\xafve.txt", "NA_VE   TXT", true, true},
      {"a+b.c", "A_B     C  ", true, true},
      {"README", "README     ", false, false},
  };
  for (const auto& c : cases) {
    const auto basis = short_name_basis(c.name);
    EXPECT_EQ(text(basis.name), c.basis) << c.name;
    EXPECT_EQ(basis.needs_tail, c.tail) << c.name;
    EXPECT_EQ(basis.needs_long_name, c.long_name) << c.name;
  }
  EXPECT_EQ(text(with_numeric_tail(short_name_basis("user-data").name, 1)), "USER-D~1   ");
  EXPECT_EQ(text(with_numeric_tail(short_name_basis("ab").name, 12)), "AB~12      ");
  // The tilde and six digits fill seven of the eight base characters, leaving room for one letter.
  EXPECT_EQ(text(with_numeric_tail(short_name_basis("abcdefghij").name, 123456)), "A~123456   ");
}

TEST(ShortNames, CaseInsensitiveComparison) {
  EXPECT_TRUE(names_equal("cmdline.txt", "CMDLINE.TXT"));
  // The bytes are é and É in UTF-8, so case folding has to reach beyond ASCII.
  EXPECT_TRUE(names_equal("Caf\xc3\xa9", "CAF\xc3\x89"));
  EXPECT_FALSE(names_equal("user-data", "user-date"));
  EXPECT_FALSE(names_equal("a", "a "));
}

}  // namespace
