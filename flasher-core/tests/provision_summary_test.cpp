// summarize_provision over the cases that distinguish its six answers.
#include <gtest/gtest.h>

#include "flasher_core/provision/summary.hpp"

namespace flasher_core::provision {
namespace {

// The default recovery key is not blank, so a case that omits it depends on its servers and
// threshold alone.
EncryptionConfig encryption(std::vector<TangServer> servers, std::uint32_t threshold,
                            std::string recovery = "rk") {
  return EncryptionConfig{std::move(servers), threshold, std::move(recovery)};
}

TEST(ProvisionSummary, DescribesTheRecord) {
  struct Case {
    std::string name;
    ProvisionConfig config;
    ProvisionSummary expected;
  };
  // Starts from a default record and applies one change, so each case shows just the fields that
  // matter to it.
  auto with = [](auto change) {
    ProvisionConfig c;
    change(c);
    return c;
  };
  const TangServer a{"http://a", "{}"}, b{"http://b", "{}"};
  // The expected values are, in order, the network, the SSH access and the first-boot format, then
  // flags for Wi-Fi, host name and encryption. A control server turns "tailscale" into "headscale"
  // only if it is not blank; U+3000 counts as blank. The encryption flag needs a threshold from 1
  // to the number of servers, and no blank URL, advertisement or recovery key: two servers accept
  // 2 but not 3.
  const Case cases[] = {
      {"nothing", {}, {"off", "image-default", "first-run", false, false, false}},
      {"hosted tailscale", with([](auto& c) { c.tailscale = TailscaleConfig{"", "k"}; }),
       {"tailscale", "image-default", "first-run", false, false, false}},
      {"blank control server", with([](auto& c) { c.tailscale = TailscaleConfig{" \t\xe3\x80\x80", "k"}; }),
       {"tailscale", "image-default", "first-run", false, false, false}},
      {"headscale", with([](auto& c) { c.tailscale = TailscaleConfig{" https://hs ", "k"}; }),
       {"headscale", "image-default", "first-run", false, false, false}},
      {"key-only", with([](auto& c) { c.access = AccessConfig{SshMode::KeyOnly, "ssh-ed25519 A", {}}; }),
       {"off", "key", "first-run", false, false, false}},
      {"password", with([](auto& c) { c.access = AccessConfig{SshMode::Password, {}, "pw"}; }),
       {"off", "password", "first-run", false, false, false}},
      {"disabled", with([](auto& c) { c.access = AccessConfig{SshMode::Disabled, {}, {}}; }),
       {"off", "disabled", "first-run", false, false, false}},
      {"cloud-init with empty wifi", with([](auto& c) {
         // The Wi-Fi flag reports that an entry is present, whatever it holds, so an empty one
         // gives true. The host name differs: a blank one counts as absent.
         c.init_format = InitFormat::CloudInit;
         c.wifi = WifiConfig{};
       }),
       {"off", "image-default", "cloud-init", true, false, false}},
      {"hostname", with([](auto& c) { c.hostname = "drone"; }), {"off", "image-default", "first-run", false, true, false}},
      {"blank hostname", with([](auto& c) { c.hostname = " \n\xc2\xa0"; }),
       {"off", "image-default", "first-run", false, false, false}},
      {"encryption complete", with([&](auto& c) { c.encryption = encryption({a, b}, 2); }),
       {"off", "image-default", "first-run", false, false, true}},
      {"threshold 0", with([&](auto& c) { c.encryption = encryption({a}, 0); }),
       {"off", "image-default", "first-run", false, false, false}},
      {"threshold above servers", with([&](auto& c) { c.encryption = encryption({a, b}, 3); }),
       {"off", "image-default", "first-run", false, false, false}},
      {"no servers", with([&](auto& c) { c.encryption = encryption({}, 0); }),
       {"off", "image-default", "first-run", false, false, false}},
      {"empty adv", with([&](auto& c) { c.encryption = encryption({{"http://a", ""}}, 1); }),
       {"off", "image-default", "first-run", false, false, false}},
      {"blank url", with([&](auto& c) { c.encryption = encryption({a, {" ", "{}"}}, 1); }),
       {"off", "image-default", "first-run", false, false, false}},
      {"blank recovery key", with([&](auto& c) { c.encryption = encryption({a}, 1, "\t"); }),
       {"off", "image-default", "first-run", false, false, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summarize_provision(c.config), c.expected) << c.name;
  }
}

TEST(ProvisionSummary, BlankMeansOnlyUnicodeWhiteSpace) {
  EXPECT_TRUE(is_blank(""));
  // Beside the ASCII blanks these bytes are U+0085, U+2000, U+200A, U+2028, U+202F and U+3000, so
  // the check has to decode UTF-8 and cannot go byte by byte.
  EXPECT_TRUE(is_blank(" \t\n\v\f\r\xc2\x85\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xaf\xe3\x80\x80"));
  EXPECT_FALSE(is_blank("\xe2\x80\x8b"));  // zero width space is not White_Space
  EXPECT_FALSE(is_blank(" x "));
  // A byte that is not valid UTF-8 counts as content, so such a string is not blank.
  EXPECT_FALSE(is_blank("\xff"));
  // The explicit length keeps the NUL in the string; without it the text would be empty and
  // therefore blank.
  EXPECT_FALSE(is_blank(std::string("\0", 1)));
}

}  // namespace
}  // namespace flasher_core::provision
