// flash_image's argument decoding (records as objects or positional arrays, the first failure
// in argument order) and the answer forms of the job's outcome.
#include <gtest/gtest.h>

#include <string>

#include "dispatcher/flash_image_command.hpp"

namespace velmora_flasher::dispatcher {
namespace {
namespace provision = flasher_core::provision;
using flasher_core::velmorad::VelmoradOutcome;

// The required arguments alone, as a new object on each call, so a test can add, change or erase
// keys without affecting the next one.
nlohmann::json minimal_args() {
  return {{"jobId", "job-1"},
          {"imagePath", "/tmp/velmora.img.xz"},
          {"targetDisk", "/dev/sdz"},
          {"fightMode", false},
          {"initFormat", "first-run"}};
}

// Goes through CommandArgs with the real command name, because that name is part of the error
// messages compared below.
platform::Result<FlashImageArgs> decode(const nlohmann::json& args) {
  return decode_flash_image_args(CommandArgs("flash_image", args));
}

TEST(FlashImageArgs, MissingAndNullOptionalArgumentsAreNone) {
  auto minimal = decode(minimal_args());
  ASSERT_TRUE(minimal) << minimal.error();
  // The optional fields are left at their defaults and the structs are compared whole, so an
  // argument that wrongly became a value would show up too.
  FlashImageArgs expected{.job_id = "job-1",
                          .image_path = "/tmp/velmora.img.xz",
                          .target_disk = "/dev/sdz",
                          .fight_mode = false,
                          .init_format = provision::InitFormat::FirstRun};
  EXPECT_EQ(*minimal, expected);

  nlohmann::json nulls = minimal_args();
  for (const char* key : {"wifi", "hostname", "tailscale", "access", "encryption", "restore", "cloudEnroll"})
    nulls[key] = nullptr;
  // The required values change as well, so the second comparison cannot pass on the values of the
  // first decode. The unknown key must be ignored, not refused.
  nulls["fightMode"] = true;
  nulls["initFormat"] = "cloud-init";
  nulls["unknownKey"] = {{"anything", 1}};
  auto with_nulls = decode(nulls);
  ASSERT_TRUE(with_nulls) << with_nulls.error();
  expected.fight_mode = true;
  expected.init_format = provision::InitFormat::CloudInit;
  EXPECT_EQ(*with_nulls, expected);
}

TEST(FlashImageArgs, RecordsReadAsObjectsAndAsArraysInFieldOrder) {
  struct Case {
    const char* key;
    nlohmann::json object;
    nlohmann::json array;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*check)(const FlashImageArgs&);
  };
  const Case cases[] = {
      {"wifi", {{"ssid", "net"}, {"password", "pw"}, {"country", "GB"}}, {"net", "pw", "GB"},
       [](const FlashImageArgs& a) { EXPECT_EQ(a.wifi, (provision::WifiConfig{"net", "pw", "GB"})); }},
      {"tailscale", {{"controlServer", "https://hs.example"}, {"authKey", "k"}}, {"https://hs.example", "k"},
       [](const FlashImageArgs& a) { EXPECT_EQ(a.tailscale, (provision::TailscaleConfig{"https://hs.example", "k"})); }},
      {"access", {{"ssh", "password"}, {"authorizedKey", nullptr}, {"password", "pi-pw"}},
       {"password", nullptr, "pi-pw"},
       [](const FlashImageArgs& a) {
         // A null in the array keeps its place: the key in the second slot is none, and "pi-pw" is
         // still read from the third as the password.
         EXPECT_EQ(a.access, (provision::AccessConfig{provision::SshMode::Password, std::nullopt, "pi-pw"}));
       }},
      {"encryption",
       {{"tangServers", {{{"url", "http://tang"}, {"adv", "{}"}}}}, {"threshold", 1}, {"recoveryKey", "r"}},
       nlohmann::json::array({nlohmann::json::array({nlohmann::json::array({"http://tang", "{}"})}), 1, "r"}),
       [](const FlashImageArgs& a) {
         EXPECT_EQ(a.encryption, (provision::EncryptionConfig{{{"http://tang", "{}"}}, 1, "r"}));
       }},
      {"restore", {{"backup", "b-1"}, {"sameDrone", true}}, {"b-1", true},
       [](const FlashImageArgs& a) { EXPECT_EQ(a.restore, (provision::RestoreChoice{"b-1", true})); }},
      {"cloudEnroll", {{"issuer", "https://api.example"}, {"token", "t"}}, {"https://api.example", "t"},
       [](const FlashImageArgs& a) {
         EXPECT_EQ(a.cloud_enroll, (provision::CloudEnrollment{"https://api.example", "t"}));
       }},
  };
  for (const auto& c : cases) {
    // Both forms must decode to the same record, so one check serves the two of them.
    for (const nlohmann::json& form : {c.object, c.array}) {
      nlohmann::json args = minimal_args();
      args[c.key] = form;
      auto decoded = decode(args);
      ASSERT_TRUE(decoded) << c.key << " " << form.dump() << ": " << decoded.error();
      c.check(*decoded);
    }
  }
}

// Decoding stops at the first bad argument, and the order is that of the command's arguments, not
// of the keys in the JSON. Several cases break more than one argument to pin this down: the jobId
// case spoils four and expects only jobId in the answer.
TEST(FlashImageArgs, TheFirstFailureInArgumentOrderIsTheAnswer) {
  struct Case {
    const char* name;
    nlohmann::json changes;  // null members are removed
    std::string expected;    // whole message, or its start when it ends with "..."
  };
  const Case cases[] = {
      {"wifi as text", {{"wifi", "home"}},
       "invalid args `wifi` for command `flash_image`: invalid type: string \"home\", expected struct WifiConfig..."},
      {"wifi without password", {{"wifi", {{"ssid", "s"}, {"country", "GB"}}}},
       "invalid args `wifi` for command `flash_image`: missing field `password`"},
      {"wifi short array", {{"wifi", {"s", "p"}}}, "invalid args `wifi` for command `flash_image`: invalid length 2..."},
      {"fightMode missing", {{"fightMode", "remove"}},
       "invalid args `fightMode` for command `flash_image`: command flash_image missing required key fightMode"},
      {"fightMode null", {{"fightMode", nullptr}}, "invalid args `fightMode` for command `flash_image`: invalid type: null..."},
      {"unknown init format", {{"initFormat", "cloudinit"}},
       "invalid args `initFormat` for command `flash_image`: unknown variant `cloudinit`..."},
      {"ssh mode in capitals", {{"access", {{"ssh", "KEY-ONLY"}}}},
       "invalid args `access` for command `flash_image`: unknown variant `KEY-ONLY`..."},
      {"negative threshold", {{"encryption", {{"tangServers", nlohmann::json::array()}, {"threshold", -1}, {"recoveryKey", ""}}}},
       "invalid args `encryption` for command `flash_image`: invalid value: integer `-1`..."},
      {"bad jobId before everything else", {{"jobId", 5}, {"wifi", "x"}, {"fightMode", "remove"}, {"initFormat", "x"}},
       "invalid args `jobId` for command `flash_image`: invalid type: integer `5`, expected a string"},
      {"hostname before tailscale", {{"hostname", 5}, {"tailscale", 5}},
       "invalid args `hostname` for command `flash_image`: invalid type: integer `5`..."},
      {"restore before initFormat", {{"restore", {{"backup", "b"}}}, {"initFormat", nullptr}},
       "invalid args `restore` for command `flash_image`: missing field `sameDrone`"},
  };
  for (const auto& c : cases) {
    nlohmann::json args = minimal_args();
    for (const auto& [key, value] : c.changes.items()) {
      // Only the text "remove" erases a key. A null is stored as null, which keeps "fightMode
      // null" (invalid type) apart from "fightMode missing" (missing required key).
      if (value == "remove") args.erase(key);
      else args[key] = value;
    }
    auto decoded = decode(args);
    ASSERT_FALSE(decoded) << c.name;
    // A trailing "..." asks for a match of the start only, leaving the rest of the message free.
    // The three dots are cut off before comparing.
    if (c.expected.ends_with("...")) {
      std::string start = c.expected.substr(0, c.expected.size() - 3);
      // substr shortens its count to what is there, so an error shorter than the expected start
      // fails the comparison instead of throwing.
      EXPECT_EQ(decoded.error().substr(0, start.size()), start) << c.name;
    } else {
      EXPECT_EQ(decoded.error(), c.expected) << c.name;
    }
  }
}

TEST(FlashImageReply, OutcomeFormsAndJobErrors) {
  // An outcome without details is a bare JSON string; the two with a text are objects with one
  // key.
  EXPECT_EQ(flash_image_reply(VelmoradOutcome::built_in())->dump(), R"("builtIn")");
  // The raw string needs its own delimiter j, because the text contains )" after "beta" and a
  // plain R"( would end there.
  EXPECT_EQ(flash_image_reply(VelmoradOutcome::added("v0.5.0-beta.1 (beta)"))->dump(),
            R"j({"added":"v0.5.0-beta.1 (beta)"})j");
  EXPECT_EQ(flash_image_reply(VelmoradOutcome::skipped("the velmorad download doesn't match its checksum"))->dump(),
            R"({"skipped":"the velmorad download doesn't match its checksum"})");
  // A job error is passed on word for word, without the "invalid args" prefix that decoding errors
  // get.
  auto failed = flash_image_reply(platform::fail("Elevated flash failed (authorization declined or write error)"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Elevated flash failed (authorization declined or write error)");
}

}  // namespace
}  // namespace velmora_flasher::dispatcher
