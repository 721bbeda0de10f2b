// The SSH key helpers against keys made by ssh-keygen, whose own fingerprints are the
// reference; size limits at 64 KiB; files that are not regular must not be read.
#include "flasher_ops/validation/ssh_keys.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

#include "support/ops_testing.hpp"

namespace {

using namespace flasher_ops::validation;
using ops_testing::ScopedEnv;
using ops_testing::TempDir;
using ops_testing::tool;

// Real key pairs from ssh-keygen and hand-made files in temporary folders are used to check how
// public keys are identified, found under the home folder and read from a path. This helper
// returns the .pub text, and keygen_fingerprint() supplies the reference value to compare with.
// Calls that meet a FIFO or an endless device run on a second thread with a ten-second wait,
// because reading such a file could block for good.
std::string make_key(const std::filesystem::path& path, const std::string& type, const std::string& comment) {
  tool({"ssh-keygen", "-q", "-t", type, "-N", "", "-C", comment, "-f", path.string()});
  return ops_testing::read_file(path.string() + ".pub");
}

// "256 SHA256:abc... comment (ED25519)" -> "SHA256:abc..."
std::string keygen_fingerprint(const std::filesystem::path& pub) {
  auto line = tool({"ssh-keygen", "-l", "-E", "sha256", "-f", pub.string()});
  auto start = line.find("SHA256:");
  // The cut ends at the first space after the fingerprint, so spaces in the key's comment do no
  // harm. Without "SHA256:" in the line, substr() throws and the test fails.
  return line.substr(start, line.find(' ', start) - start);
}

TEST(SshKeys, FingerprintsMatchSshKeygen) {
  TempDir dir("ssh-fp");
  for (const std::string type : {"ed25519", "rsa", "ecdsa"}) {
    SCOPED_TRACE(type);
    const auto key = dir / ("id_" + type);
    // The space in the comment shows that everything after the key data is kept, not just one
    // word.
    const std::string text = make_key(key, type, "op@ground station");
    auto identity = identify_public_key(text);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->fingerprint, keygen_fingerprint(key.string() + ".pub"));
    // "SHA256:" is 7 characters. A digest of 32 bytes is 256 bits, which take 43 base64 characters
    // of 6 bits without padding.
    EXPECT_EQ(identity->fingerprint.size(), 7u + 43u);
    EXPECT_EQ(identity->comment, "op@ground station");
    EXPECT_EQ(identity->algorithm, text.substr(0, text.find(' ')));
  }
}

TEST(SshKeys, IdentifyReadsWordsAndRefusesWhatIsNotAKey) {
  const std::string blob = "AAAAC3NzaC1lZDI1NTE5AAAAIHk0d8a2mZ4H1mJ6d0T4vI1bQ0bJc1k8e5m2c3l0b4a9";
  // Leading space, runs of spaces and a tab only separate words; the comment is joined again with
  // single spaces.
  auto spaced = identify_public_key("  ssh-ed25519 " + blob + " laptop   of\tops \n");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->algorithm, "ssh-ed25519");
  EXPECT_EQ(spaced->comment, "laptop of ops");
  EXPECT_EQ(to_json(*spaced).dump(), R"({"algorithm":"ssh-ed25519","comment":"laptop of ops","fingerprint":")" +
                                         spaced->fingerprint + "\"}");
  auto bare = identify_public_key("ssh-ed25519 " + blob);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->comment, "");
  // The fingerprint depends on the key data alone, not on the comment.
  EXPECT_EQ(bare->fingerprint, spaced->fingerprint);
  // The first rows lack a second word, the others have one that is not strict base64. "QUJD=" has
  // padding after a full group of four, "QQ" lacks its padding, and "AB==" leaves bits set that
  // must be zero: B is 000001 and its last four bits are unused.
  for (std::string_view not_key : {"", "   ", "ssh-ed25519", "ssh-ed25519 not*base64", "ssh-rsa AAAAB3NzaC1yc2E",
                                   "x ====", "x AB==", "x QUJD=", "x QQ"}) {
    EXPECT_FALSE(identify_public_key(not_key)) << not_key;
  }
  EXPECT_TRUE(identify_public_key("anything QUJD")) << "the algorithm word is not checked";
}

TEST(SshKeys, DetectOffersTheTrimmedPublicKeysInByteOrder) {
  TempDir home("ssh-home");
  ScopedEnv env("HOME", home.path().string());
  const auto ssh = home / ".ssh";
  std::filesystem::create_directory(ssh);
  // This also leaves the private key id_ed25519 in the folder, which must not be offered since its
  // name lacks ".pub".
  const std::string key = make_key(ssh / "id_ed25519", "ed25519", "op@host");
  ops_testing::write_file(ssh / "B.pub", "  upper case first\n");
  ops_testing::write_file(ssh / "b.pub", "lower");
  ops_testing::write_file(ssh / "blank.pub", " \n\t ");
  ops_testing::write_file(ssh / ".pub", "a dot file, not an extension");
  ops_testing::write_file(ssh / "notes.txt", "not a key");
  ops_testing::write_file(ssh / "known_hosts", "host list");
  ops_testing::write_file(ssh / "x.PUB", "case matters");
  // One byte over the limit, so it is left out without failing the scan.
  ops_testing::write_file(ssh / "big.pub", std::string(max_public_key_bytes + 1, 'k'));
  // Opening a FIFO for reading waits for a writer, and /dev/zero never ends. The scan must skip
  // both, yet still follow link.pub to its regular file.
  ASSERT_EQ(::mkfifo((ssh / "pipe.pub").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", ssh / "zero.pub");
  std::filesystem::create_symlink(ssh / "b.pub", ssh / "link.pub");

  auto found = std::async(std::launch::async, [] { return detect_ssh_keys(); });
  ASSERT_EQ(found.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a special file hung the scan";
  const auto keys = found.get();
  std::vector<std::string> labels;
  for (const auto& k : keys) labels.push_back(k.label);
  // Byte order puts "B" (66) before "b" (98), then "i" (105) and "l" (108).
  EXPECT_EQ(labels, (std::vector<std::string>{"B.pub", "b.pub", "id_ed25519.pub", "link.pub"}));
  EXPECT_EQ(keys[0].contents, "upper case first");
  // Only the newline that ssh-keygen writes at the end is trimmed.
  EXPECT_EQ(keys[2].contents, key.substr(0, key.size() - 1));
  EXPECT_EQ(keys[3].contents, "lower");
  EXPECT_EQ(to_json(keys[1]).dump(), R"({"label":"b.pub","contents":"lower"})");
}

TEST(SshKeys, DetectWithoutAKeyFolderIsEmpty) {
  TempDir home("ssh-none");
  {
    // The home folder exists here but has no .ssh yet; that is an empty list, not an error.
    ScopedEnv env("HOME", home.path().string());
    EXPECT_TRUE(detect_ssh_keys().empty());
  }
  // With HOME unset, USERPROFILE names the home folder.
  ScopedEnv no_home("HOME", std::nullopt);
  ScopedEnv profile("USERPROFILE", home.path().string());
  std::filesystem::create_directory(home / ".ssh");
  ops_testing::write_file(home / ".ssh" / "w.pub", "from USERPROFILE");
  ASSERT_EQ(detect_ssh_keys().size(), 1u);
}

TEST(SshKeys, ReadPublicKeyHonoursTheLimitAndRegularFilesOnly) {
  TempDir dir("ssh-read");
  const std::string too_large = "That file is too large to be an SSH public key.";
  // The limit is inclusive: exactly max_public_key_bytes is read, one byte more is refused.
  ops_testing::write_file(dir / "exact.pub", std::string(max_public_key_bytes, 'a'));
  ops_testing::write_file(dir / "over.pub", std::string(max_public_key_bytes + 1, 'a'));
  ops_testing::write_file(dir / "key.pub", "\n ssh-ed25519 AAAA op \n");
  // In UTF-8 the byte \xe9 opens a three-byte sequence, so at the end of the text it is invalid.
  ops_testing::write_file(dir / "latin1.pub", "caf\xe9");
  ASSERT_EQ(::mkfifo((dir / "pipe.pub").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero.pub");

  auto exact = read_public_key(dir / "exact.pub");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), max_public_key_bytes);
  EXPECT_EQ(read_public_key(dir / "over.pub").error(), too_large);
  EXPECT_EQ(read_public_key(dir / "key.pub").value(), "ssh-ed25519 AAAA op");

  struct Case {
    std::string name;
    std::string message;
  };
  const Case failures[] = {
      {"absent.pub", "Cannot read key file: No such file or directory"},
      {"", "Cannot read key file: Is a directory"},
      {"latin1.pub", "Cannot read key file: stream did not contain valid UTF-8"},
      {"pipe.pub", "Cannot read key file: not a regular file"},
      {"zero.pub", "Cannot read key file: not a regular file"},
  };
  for (const auto& c : failures) {
    // The row with the empty name tests the folder itself.
    auto path = c.name.empty() ? dir.path() : dir / c.name;
    // path is captured by value, so the second thread works on its own copy.
    auto read = std::async(std::launch::async, [path] { return read_public_key(path); });
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name << " hung";
    auto result = read.get();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.message);
  }
}

}  // namespace
