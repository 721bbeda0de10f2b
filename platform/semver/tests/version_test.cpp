// Strict parsing and full precedence of semantic versions.
#include <gtest/gtest.h>

#include "platform_semver/version.hpp"

namespace {

using platform::semver::Version;

// Feeds literal version texts through the strict parser and checks that valid ones print back
// unchanged, that malformed ones yield nothing, and that the results order correctly. The helper
// records a failure when a text does not parse but carries on with a default Version, so a bad
// literal is reported by its text and the test goes on. Two notions of order are kept apart:
// precedence() leaves build metadata out, while the comparison operators use it to separate
// versions that precedence() calls equal.
Version v(const char* text) {
  auto parsed = Version::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Version{});
}

TEST(SemVer, ParsesAndPrintsValidForms) {
  // The last text holds 2^64 - 1, the largest value of a 64-bit unsigned number; the refused list
  // below has the same text one higher, which must fail rather than wrap to zero.
  for (const char* text : {"0.0.0", "1.2.3", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                           "1.0.0-x.7.z.92", "1.0.0-x-y-z.--", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85",
                           "1.0.0+21AF26D3----117B344092BD", "1.0.0+001", "0.4.0-beta.4",
                           "18446744073709551615.0.0"}) {
    auto parsed = Version::parse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->to_string(), text);
  }
  const Version full = v("1.2.3-rc.1+build.9");
  EXPECT_EQ(full.major, 1u);
  EXPECT_EQ(full.patch, 3u);
  EXPECT_EQ(full.pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(full.build, (std::vector<std::string>{"build", "9"}));
}

TEST(SemVer, RefusesInvalidForms) {
  // A leading zero is refused in a numeric pre-release identifier ("1.2.3-01") but accepted in
  // build metadata, as "1.0.0+001" shows above.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", " 1.2.3", "1.2.3 ", "01.2.3", "1.02.3", "1.2.03",
                           "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-alpha..1", "1.2.3-alpha_1", "1.2.3+build..1",
                           "1.2.3-+", "-1.2.3", "1.2.-3", "1:0.5.0", "0.5", "1.2.3-alpha+b+c",
                           "18446744073709551616.0.0", "1.2.3-\xc3\xa9"}) {
    EXPECT_FALSE(Version::parse(text)) << text;
  }
}

TEST(SemVer, PrecedenceFollowsTheStandardsExampleChain) {
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                         "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0", "2.1.0", "2.1.1",
                         "10.0.0"};
  // Compares every pair and not just neighbours, 91 for the 14 entries, so an ordering that is not
  // transitive fails too.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    for (std::size_t j = i + 1; j < std::size(chain); ++j) {
      EXPECT_LT(v(chain[i]), v(chain[j])) << chain[i] << " < " << chain[j];
      EXPECT_GT(v(chain[j]), v(chain[i])) << chain[j] << " > " << chain[i];
    }
  }
  EXPECT_LT(v("0.4.0-beta.3"), v("0.4.0-beta.4"));
  EXPECT_LT(v("0.4.0-alpha.9"), v("0.4.0-beta.4"));
  // Identifiers compare as plain text, so "dev" ranks above "beta" because 'd' follows 'b'.
  EXPECT_GT(v("0.4.0-dev.1"), v("0.4.0-beta.4"));
  EXPECT_LT(v("1.0.0-2"), v("1.0.0-10")) << "numeric identifiers compare by value";
  EXPECT_LT(v("1.0.0-999"), v("1.0.0-a")) << "numeric ranks below alphanumeric";
  EXPECT_LT(v("1.0.0-B"), v("1.0.0-a")) << "ASCII order";
}

TEST(SemVer, BuildMetadataIsOnlyTheFinalTieBreak) {
  struct Case {
    const char* lower;
    const char* higher;
  };
  const Case cases[] = {
      {"1.0.0", "1.0.0+1"},            // none ranks lowest
      {"1.0.0+2", "1.0.0+10"},         // numeric by value
      {"1.0.0+9", "1.0.0+a"},          // numeric below alphanumeric
      {"1.0.0+a", "1.0.0+a.1"},        // shorter prefix ranks lower
      {"1.0.0+zzz", "1.0.1"},          // precedence first
      {"1.0.0-rc.1+b", "1.0.0+a"},     // pre-release still ranks lower
  };
  for (const auto& c : cases) {
    EXPECT_LT(v(c.lower), v(c.higher)) << c.lower << " < " << c.higher;
  }
  // The same pair is ordered by value in the table above.
  EXPECT_EQ(v("1.0.0+2").precedence(v("1.0.0+10")), std::strong_ordering::equal);
  EXPECT_EQ(v("1.0.0").precedence(v("1.0.0+a.1")), std::strong_ordering::equal);
  EXPECT_EQ(v("1.0.0+a.1"), v("1.0.0+a.1"));
  EXPECT_EQ(v("1.0.0+a.1") <=> v("1.0.0+a.1"), std::strong_ordering::equal);
  // Both identifiers have the numeric value 1, so the order must fall back on something else to
  // stay consistent with ==.
  EXPECT_NE(v("1.0.0+01"), v("1.0.0+1"));
  EXPECT_NE(v("1.0.0+01") <=> v("1.0.0+1"), std::strong_ordering::equal) << "equal only when everything is equal";
}

}  // namespace
