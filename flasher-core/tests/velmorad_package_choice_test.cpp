// Which images take the daemon package, which stanza of a Packages index is chosen, labels,
// digests and the outcome's strict reader.
#include <gtest/gtest.h>

#include <flasher_core/velmorad/outcome_reader.hpp>
#include <flasher_core/velmorad/package_choice.hpp>

namespace {

using namespace flasher_core::velmorad;

// The suite follows the pre-release word: none gives stable, `dev` development, `stage` staging,
// and `beta` testing. The match is exact and minds letter case, so `staging` and `Dev` land in
// testing. The 0.4.0 rows mark the lower bound in semantic version order: `beta.3` and `alpha.9`
// sort below `beta.4` and get nothing, while `dev.1` sorts above it.
TEST(ImageSupportsVelmorad, MapsImageNamesToSuites) {
  struct Case {
    const char* image;
    // Empty when the image does not take the daemon package.
    std::optional<std::string_view> suite;
  };
  const Case cases[] = {
      {"os-v0.5.0.img.xz", "stable"},
      {"/images/os-v0.5.0-beta.1.img", "testing"},
      {"images\\os-v0.6.0-dev.2.img.gz", "development"},
      {"os-v0.6.0-stage.1.img", "staging"},
      {"v0.5.0.img", "stable"},
      {"os-v0.4.0-beta.4.img", "testing"},
      {"os-v0.4.0-beta.3.img", std::nullopt},
      {"os-v0.4.0-alpha.9.img", std::nullopt},
      {"os-v0.4.0-dev.1.img", "development"},
      {"os-v0.6.0-staging.1.img", "testing"},
      {"os-v0.6.0-Dev.1.img", "testing"},
      {"custom.img", std::nullopt},
      {"os-v0.5.img", std::nullopt},
      {"images/", std::nullopt},
      {"x-v1.0.0-vendor.img", std::nullopt},
      {"os-v0.5.0", "stable"},
      {"os-v0.5.0.IMG", std::nullopt},
      {"os-v1.0.0+build.7.img", "stable"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(image_supports_velmorad(c.image), c.suite) << c.image;
}

// The defaults form an acceptable stanza, so a case can spoil one field and know what caused the
// rejection. The text ends in a single line feed; callers add the blank line that separates two
// stanzas.
std::string stanza(const std::string& version, const std::string& sha, const std::string& filename = "pool/v.deb",
                   const std::string& package = "velmorad", const std::string& arch = "arm64") {
  return "Package: " + package + "\nVersion: " + version + "\nArchitecture: " + arch + "\nFilename: " + filename +
         "\nSHA256: " + sha + "\n";
}

// A SHA-256 digest in hex is 64 digits. Two different fillers let a result show which stanza was
// taken.
const std::string sha_a(64, 'a');
const std::string sha_b(64, 'b');

TEST(SelectVelmoradPackage, ChoosesTheHighestAcceptableStanza) {
  struct Case {
    const char* what;
    std::string index;
    std::optional<PackagesStanza> expected;
  };
  // The higher version comes first here, so taking the last stanza would fail; the separator is a
  // line of spaces instead of an empty one.
  std::string crlf = stanza("0.5.0", sha_a) + "   \n" + stanza("0.4.9", sha_b);
  // After the insertion `at` is the carriage return and `at + 1` the same line feed, so the search
  // resumes at `at + 2`; from `at + 1` it would find that line feed for ever.
  for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
  // The rejected stanzas carry versions above the good 0.5.0, so accepting one of them would
  // change the result. Expected versions have a leading `v` and a dash for the tilde:
  // `0.5.0~beta.1` becomes `v0.5.0-beta.1`.
  const std::vector<Case> cases = {
      {"tilde pre-release below release", stanza("0.5.0~beta.1", sha_b, "pool/b.deb") + "\n" + stanza("0.5.0", sha_a),
       PackagesStanza{"v0.5.0", "pool/v.deb", sha_a}},
      {"pre-release only", stanza("0.5.0~beta.1", sha_b), PackagesStanza{"v0.5.0-beta.1", "pool/v.deb", sha_b}},
      {"equal versions: the later wins", stanza("0.5.0", sha_a, "pool/first.deb") + "\n" + stanza("0.5.0", sha_b, "pool/second.deb"),
       PackagesStanza{"v0.5.0", "pool/second.deb", sha_b}},
      {"CRLF and white-space separators", crlf, PackagesStanza{"v0.5.0", "pool/v.deb", sha_a}},
      {"upper-case digest is lowered", stanza("1.0.0", std::string(64, 'C')),
       PackagesStanza{"v1.0.0", "pool/v.deb", std::string(64, 'c')}},
      {"first of repeated fields counts",
       "Package: velmorad\nPackage: other\nVersion: 0.7.0\nVersion: 9.9.9\nArchitecture: arm64\nFilename: a.deb\n"
       "SHA256: " + sha_a + "\n",
       PackagesStanza{"v0.7.0", "a.deb", sha_a}},
      {"last line without line feed", "Package: velmorad\nVersion: 0.6.0\nArchitecture: arm64\nFilename: x.deb\nSHA256: " + sha_a,
       PackagesStanza{"v0.6.0", "x.deb", sha_a}},
      {"rejected stanzas are skipped",
       stanza("9.0.0", sha_b, "pool/v.deb", "velmorad-dbg") + "\n" + stanza("9.0.0", sha_b, "pool/v.deb", "velmorad", "amd64") +
           "\n" + stanza("9.0.0", std::string(63, 'b')) + "\n" + stanza("1:9.0.0", sha_b) + "\n" + stanza("9.0", sha_b) +
           "\n" + stanza("9.0.0", sha_b, "/abs/v.deb") + "\n" + stanza("9.0.0", sha_b, "pool/../../etc/v.deb") + "\n" +
           stanza("9.0.0", std::string(63, 'b') + "g") + "\n" + stanza("0.5.0", sha_a),
       PackagesStanza{"v0.5.0", "pool/v.deb", sha_a}},
      {"indented and lower-case names do not count",
       " Package: velmorad\nVersion: 1.0.0\nArchitecture: arm64\nFilename: a.deb\nSHA256: " + sha_a + "\n\n" +
           "package: velmorad\nVersion: 1.0.0\nArchitecture: arm64\nFilename: a.deb\nSHA256: " + sha_a + "\n",
       std::nullopt},
      {"empty index", "", std::nullopt},
      {"only separators", "\n\n  \n\r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(select_velmorad_package(c.index), c.expected) << c.what;
}

TEST(SelectVelmoradPackage, PathAndLabelRules) {
  // Only a forward slash separates components, and only a component that is exactly two dots
  // counts: `a\..\b.deb` is one component, and `..b` is an ordinary name.
  for (const char* ok : {"pool/main/v/velmorad_0.5.0_arm64.deb", "", "./a.deb", "a\\..\\b.deb", "a/..b/c", "..a"}) {
    EXPECT_TRUE(path_has_no_parent_component(ok)) << ok;
  }
  // An absolute path fails too, even without a parent component.
  for (const char* bad : {"/pool/a.deb", "..", "../a.deb", "pool/../a.deb", "pool/..", "a//../b"}) {
    EXPECT_FALSE(path_has_no_parent_component(bad)) << bad;
  }
  // The label says beta for a `dev` version as well; a release stays bare.
  EXPECT_EQ(release_version_label("v0.5.0-beta.1"), "v0.5.0-beta.1 (beta)");
  EXPECT_EQ(release_version_label("v0.6.0-dev.2"), "v0.6.0-dev.2 (beta)");
  EXPECT_EQ(release_version_label("v0.5.0"), "v0.5.0");
  const std::string abc = "abc";
  // The well-known SHA-256 values of "abc" and of empty input, in lower-case hex.
  EXPECT_EQ(velmorad_download_digest({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(velmorad_download_digest({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(VelmoradOutcomeJson, RoundTripsAndReadsStrictly) {
  for (const auto& outcome : {VelmoradOutcome::built_in(), VelmoradOutcome::added("v0.5.0-beta.1 (beta)"),
                              VelmoradOutcome::skipped("the velmorad download doesn't match its checksum")}) {
    auto back = parse_velmorad_outcome(serialize_velmorad_outcome(outcome));
    // Stops the test here on failure, since the next line dereferences the result.
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, outcome);
  }
  // Pins the exact text, because a round trip alone would still pass if writer and reader changed
  // together.
  EXPECT_EQ(serialize_velmorad_outcome(VelmoradOutcome::added("v0.5.0")), R"({"added":"v0.5.0"})");
  struct Bad {
    const char* text;
    // A fragment looked for anywhere in the error, so the wording around it may change.
    const char* message;
  };
  // Variant names mind letter case (`builtin` is not `builtIn`), an object must hold exactly one
  // member, and text after a complete value is refused.
  const Bad bad[] = {
      {R"({"removed":"x"})", "unknown variant `removed`, expected one of `added`, `builtIn`, `skipped`"},
      {R"("builtin")", "unknown variant `builtin`"},
      {R"({"added":"a","skipped":"b"})", "single member"},
      {R"({})", "single member"},
      {R"({"added":5})", "invalid type"},
      {R"(null)", "invalid type"},
      {R"({"added":"a"} x)", "trailing"},
  };
  for (const auto& b : bad) {
    auto read = parse_velmorad_outcome(b.text);
    ASSERT_FALSE(read) << b.text;
    EXPECT_NE(read.error().find(b.message), std::string::npos) << b.text << ": " << read.error();
  }
}

}  // namespace
