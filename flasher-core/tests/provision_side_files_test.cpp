// The side files: the encryption seed (checked by sourcing it with sh), the fight-mode marker,
// the restore document and the cloud enrolment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "flasher_core/provision/records.hpp"
#include "flasher_core/provision/side_files.hpp"
#include "flasher_core/provision/wpa_psk.hpp"
#include "platform_process/run.hpp"

namespace fp = flasher_core::provision;
namespace fs = std::filesystem;

namespace {

// This text is already compact with its keys in alphabetical order, so the expected seed holds it
// unchanged.
const std::string kAdvA = R"({"payload":"eyJrZXlzIjpbXX0","signatures":[{"protected":"e30","signature":"c2ln"}]})";
// This one has spare blanks, keys in reverse order and an escaped letter. The seed is expected to
// hold it as {"a":{"b":"é","y":[1,2.5,null]},"z":1}, which shows that the text is parsed and
// written anew, not pasted.
const std::string kAdvB = R"( { "z" : 1 , "a" : { "y" : [1, 2.5, null], "b" : "\u00e9" } } )";

// Builds a complete record that yields a seed, so a test can spoil one field and blame the result
// on it. The blanks around the first URL and the key are deliberate: the URL loses them in the
// seed, the key keeps them.
fp::ProvisionConfig encrypted(std::uint32_t threshold = 2) {
  fp::ProvisionConfig config;
  config.init_format = fp::InitFormat::CloudInit;
  config.encryption = fp::EncryptionConfig{
      {fp::TangServer{" http://tang-a:7500 ", kAdvA}, fp::TangServer{"http://tang-b", kAdvB}},
      threshold, " it's a key \u2014 keep it "};
  return config;
}

std::vector<std::string> names(const std::vector<fp::BootFile>& files) {
  std::vector<std::string> out;
  for (const auto& file : files) out.push_back(file.name);
  return out;
}

// Sources the seed with sh and prints each variable followed by a NUL.
std::vector<std::string> source_seed(const std::string& seed) {
  // mkdtemp replaces the X characters in place, so it needs a writable string and not a constant.
  std::string pattern = (fs::temp_directory_path() / "velmora-seed-XXXXXX").string();
  const fs::path dir = mkdtemp(pattern.data());
  const fs::path file = dir / "velmora-encrypt";
  // The temporary stream is closed at the end of this statement, so sh finds the whole text on
  // disk.
  std::ofstream(file, std::ios::binary) << seed;
  // With -u, a missing CLEVIS_CFG or RECOVERY_KEY ends the script with an error. The three Wi-Fi
  // variables may be missing and then print "unset"; as the expansion has no colon, a variable
  // that is set but empty still prints as empty. The second "sh" becomes $0, which makes the file
  // path $1.
  platform::process::Command command{
      .program = "sh",
      .args = {"-c",
               "set -eu; . \"$1\"; printf '%s\\0' \"$CLEVIS_CFG\" \"$RECOVERY_KEY\" "
               "\"${WIFI_SSID_HEX-unset}\" \"${WIFI_PSK-unset}\" \"${WIFI_COUNTRY-unset}\"",
               "sh", file.string()}};
  const auto outcome = platform::process::run(command);
  fs::remove_all(dir);
  EXPECT_TRUE(outcome && outcome->succeeded()) << (outcome ? outcome->err : outcome.error());
  std::vector<std::string> values;
  if (!outcome) return values;
  std::string current;
  // A shell variable cannot hold a NUL, so the separator cannot be mistaken for part of a value.
  // The last value ends in one too, so nothing is left in current after the loop.
  for (const char c : outcome->out) {
    if (c == '\0') {
      values.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  return values;
}

TEST(EncryptionSeed, ExactTextAndShellRoundTrip) {
  auto config = encrypted();
  // The country carries an apostrophe and a tab: the first has to survive quoting, the second is
  // dropped.
  config.wifi = fp::WifiConfig{"Caf\u00e9 'HQ' \u2014 1", "hunter2hunter2", "G'B\t"};
  const auto seed = fp::render_encryption_seed(config);
  ASSERT_TRUE(seed);

  // Object keys come out sorted, so "adv" precedes "url" and "pins" precedes "t", which carries
  // the threshold.
  const std::string clevis =
      R"({"pins":{"tang":[{"adv":{"payload":"eyJrZXlzIjpbXX0","signatures":[{"protected":"e30","signature":"c2ln"}]},"url":"http://tang-a:7500"},)"
      R"({"adv":{"a":{"b":"é","y":[1,2.5,null]},"z":1},"url":"http://tang-b"}]},"t":2})";
  // The key comes from the same library function, so this test checks its place in the seed and
  // not its value.
  const std::string psk = fp::derive_wpa_psk(config.wifi->ssid, config.wifi->password);
  EXPECT_EQ(*seed,
            "# velmora disk-encryption enrolment seed \xe2\x80\x94 consumed and wiped by\n"
            "# velmora-firstboot-data.sh on first boot. Holds a clear recovery key;\n"
            "# do not keep a copy of this file.\n"
            "CLEVIS_CFG='" + clevis + "'\n"
            "RECOVERY_KEY=' it'\\''s a key \u2014 keep it '\n"
            "WIFI_SSID_HEX='436166c3a9202748512720e280942031'\n"
            "WIFI_PSK='" + psk + "'\n"
            "WIFI_COUNTRY='G'\\''B'\n");

  // The text comparison fixes the format; sourcing it proves that a real shell undoes the quoting.
  // For the recovery key, '\'' closes the quote, adds one apostrophe and opens the quote again.
  const auto values = source_seed(*seed);
  ASSERT_EQ(values.size(), 5u);
  EXPECT_EQ(values[0], clevis);
  EXPECT_EQ(values[1], " it's a key \u2014 keep it ");
  EXPECT_EQ(values[2], "436166c3a9202748512720e280942031");
  EXPECT_EQ(values[3], psk);
  EXPECT_EQ(values[4], "G'B");
}

TEST(EncryptionSeed, WifiVariants) {
  auto no_wifi = encrypted(1);
  const auto five = fp::render_encryption_seed(no_wifi);
  ASSERT_TRUE(five);
  // Three comment lines, CLEVIS_CFG and RECOVERY_KEY make five, so there is no Wi-Fi line at all.
  EXPECT_EQ(std::count(five->begin(), five->end(), '\n'), 5);
  EXPECT_EQ(source_seed(*five)[2], "unset");

  auto open = encrypted(1);
  open.wifi = fp::WifiConfig{"abc", "", "US"};
  const auto seed = fp::render_encryption_seed(open);
  ASSERT_TRUE(seed);
  // An open network still gets its WIFI_PSK line, with an empty value, which differs from having
  // no Wi-Fi entry.
  EXPECT_NE(seed->find("\nWIFI_SSID_HEX='616263'\nWIFI_PSK=''\nWIFI_COUNTRY='US'\n"), std::string::npos);
}

TEST(EncryptionSeed, IncompleteOrInconsistentEntriesGiveNoSeed) {
  struct Case {
    std::string what;
    void (*change)(fp::ProvisionConfig&);
  };
  const Case cases[] = {
      {"no encryption", [](fp::ProvisionConfig& c) { c.encryption.reset(); }},
      {"threshold 0", [](fp::ProvisionConfig& c) { c.encryption->threshold = 0; }},
      {"threshold above servers", [](fp::ProvisionConfig& c) { c.encryption->threshold = 3; }},
      {"no servers", [](fp::ProvisionConfig& c) {
         // The threshold drops to 0 along with the list, so that it does not exceed the number of
         // servers.
         c.encryption->tang_servers.clear();
         c.encryption->threshold = 0;
       }},
      {"blank recovery key", [](fp::ProvisionConfig& c) { c.encryption->recovery_key = " \u00a0\n"; }},
      {"blank url", [](fp::ProvisionConfig& c) { c.encryption->tang_servers[1].url = "  "; }},
      {"blank adv", [](fp::ProvisionConfig& c) { c.encryption->tang_servers[0].adv = "\t"; }},
      {"adv not JSON", [](fp::ProvisionConfig& c) { c.encryption->tang_servers[1].adv = "{\"a\":"; }},
  };
  for (const auto& c : cases) {
    // A new record for each case keeps one change from hiding the next.
    auto config = encrypted();
    c.change(config);
    EXPECT_FALSE(fp::render_encryption_seed(config)) << c.what;
    // Nothing else is requested here, so an empty list means that the seed file is left out, not
    // written in part.
    EXPECT_TRUE(fp::provisioning_side_files(config).empty()) << c.what;
  }
}

TEST(SideFiles, ConditionsContentsAndOrder) {
  using Access = std::optional<fp::AccessConfig>;
  // The marker names password login only for password mode with a password that is not blank. A
  // password beside key-only mode does not count, while "\x01" does, since a control character is
  // not white space.
  const struct {
    std::string what;
    Access access;
    std::string marker;
  } markers[] = {
      {"no access", std::nullopt, ""},
      {"key-only", fp::AccessConfig{fp::SshMode::KeyOnly, "k", "pw"}, ""},
      {"password", fp::AccessConfig{fp::SshMode::Password, std::nullopt, " pw "}, "ssh-password\n"},
      {"blank password", fp::AccessConfig{fp::SshMode::Password, std::nullopt, " \t "}, ""},
      {"control-only password", fp::AccessConfig{fp::SshMode::Password, std::nullopt, "\x01"},
       "ssh-password\n"},
  };
  for (const auto& m : markers) {
    fp::ProvisionConfig config;
    config.access = m.access;
    config.fight_mode = true;
    const auto files = fp::provisioning_side_files(config);
    // The file exists whenever fight mode is on, even with empty contents.
    ASSERT_EQ(files.size(), 1u) << m.what;
    EXPECT_EQ(files[0], (fp::BootFile{"velmora-fight-mode", m.marker})) << m.what;
    config.fight_mode = false;
    EXPECT_TRUE(fp::provisioning_side_files(config).empty()) << m.what;
  }

  auto all = encrypted();
  all.fight_mode = true;
  all.restore = R"({"hostname":"d1","sameDrone":true})";
  // Expected below: both ends trimmed, the URL's final slash kept, U+0085 removed from inside the
  // token, and its quotes escaped for JSON.
  all.cloud_enroll = fp::CloudEnrollment{" https://api.example/\t", "\ttok\u0085en \"x\" "};
  const auto files = fp::provisioning_side_files(all);
  EXPECT_EQ(names(files), (std::vector<std::string>{"velmora-encrypt", "velmora-fight-mode",
                                                    "velmora-restore.json", "velmora-cloud-enroll.json"}));
  ASSERT_EQ(files.size(), 4u);
  // The restore document is passed on byte for byte.
  EXPECT_EQ(files[2].contents, *all.restore);
  EXPECT_EQ(files[3].contents, R"({"issuer":"https://api.example/","token":"token \"x\""})");

  // A restore text that is present but empty still makes a file, whereas a blank token suppresses
  // the enrolment file.
  fp::ProvisionConfig empty_restore;
  empty_restore.restore = "";
  empty_restore.cloud_enroll = fp::CloudEnrollment{"https://api.example", "   "};
  EXPECT_EQ(fp::provisioning_side_files(empty_restore),
            (std::vector<fp::BootFile>{{"velmora-restore.json", ""}}));
}

}  // namespace
