// The provisioning records' JSON form: writer bytes, and the readers' rules for the provision
// text and for command arguments.
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "flasher_core/provision/provision_text.hpp"
#include "flasher_core/provision/record_json.hpp"

namespace flasher_core::provision {
namespace {

// Absent values are written as null and not left out, so a record has its ten keys whatever it
// contains. Only fight_mode and init_format have a value by default.
constexpr std::string_view all_null =
    R"({"hostname":null,"wifi":null,"tailscale":null,"access":null,"encryption":null,)"
    R"("fight_mode":false,"restore":null,"cloud_enroll":null,"velmorad":null,"init_format":"first-run"})";

// Sets each top-level field to something other than its default, so a field lost in writing or
// reading shows up as a difference. The strings hold what JSON has to escape (quotation marks, a
// backslash, a tab, a line feed, a control character) next to UTF-8 and a slash, and the threshold
// is the largest 32-bit value.
ProvisionConfig full_record() {
  ProvisionConfig c;
  c.hostname = "drone-7";
  c.wifi = WifiConfig{"Caf\xc3\xa9 \"5G\"", "pa\\ss\tw/rd", "DE"};
  c.tailscale = TailscaleConfig{"https://hs.example.org/", "tskey-auth-1"};
  c.access = AccessConfig{SshMode::Password, std::nullopt, "hunter2"};
  c.encryption = EncryptionConfig{{{"http://tang-a", R"({"keys":[]})"}, {"http://tang-b", "{}"}},
                                  4294967295u, "rk\n\x01"};
  c.fight_mode = true;
  // Kept as text that happens to be JSON. It is written as an escaped string and not as a nested
  // object, so its exact bytes can be restored.
  c.restore = R"({"wifi":{"ssid":"x"},"sameDrone":true})";
  c.cloud_enroll = CloudEnrollment{"https://api.example/v1", "tok"};
  c.velmorad = VelmoradUpdate{"v0.5.0-beta.1 (beta)", "ab12", "/tmp/velmorad.deb"};
  c.init_format = InitFormat::CloudInit;
  return c;
}

TEST(ProvisionRecords, WritesAllTenKeysInOrderWithGoldenBytes) {
  ProvisionConfig empty;
  EXPECT_EQ(serialize_provision_config(empty), all_null);

  const std::string golden =
      "{\"hostname\":\"drone-7\","
      "\"wifi\":{\"ssid\":\"Caf\xc3\xa9 \\\"5G\\\"\",\"password\":\"pa\\\\ss\\tw/rd\",\"country\":\"DE\"},"
      "\"tailscale\":{\"controlServer\":\"https://hs.example.org/\",\"authKey\":\"tskey-auth-1\"},"
      "\"access\":{\"ssh\":\"password\",\"authorizedKey\":null,\"password\":\"hunter2\"},"
      "\"encryption\":{\"tangServers\":[{\"url\":\"http://tang-a\",\"adv\":\"{\\\"keys\\\":[]}\"},"
      "{\"url\":\"http://tang-b\",\"adv\":\"{}\"}],\"threshold\":4294967295,\"recoveryKey\":\"rk\\n\\u0001\"},"
      "\"fight_mode\":true,"
      "\"restore\":\"{\\\"wifi\\\":{\\\"ssid\\\":\\\"x\\\"},\\\"sameDrone\\\":true}\","
      "\"cloud_enroll\":{\"issuer\":\"https://api.example/v1\",\"token\":\"tok\"},"
      "\"velmorad\":{\"version\":\"v0.5.0-beta.1 (beta)\",\"sha256\":\"ab12\",\"deb\":\"/tmp/velmorad.deb\"},"
      "\"init_format\":\"cloud-init\"}";
  EXPECT_EQ(serialize_provision_config(full_record()), golden);

  EncryptionConfig none{{}, 0, ""};
  // An empty server list is written as an empty array; null is kept for values that are absent.
  EXPECT_EQ(to_json(none), R"({"tangServers":[],"threshold":0,"recoveryKey":""})");
  EXPECT_EQ(to_json(RestoreChoice{"b-1", true}), R"({"backup":"b-1","sameDrone":true})");
  EXPECT_EQ(serialize_cloud_enrollment(CloudEnrollment{"https://api/", "t\""}),
            R"({"issuer":"https://api/","token":"t\""})");
  EXPECT_EQ(to_json(SshMode::KeyOnly), R"("key-only")");
}

TEST(ProvisionRecords, WrittenRecordsReadBackUnchanged) {
  for (const ProvisionConfig& c : {ProvisionConfig{}, full_record()}) {
    // Compares records and not texts, so it fails if the writer and the reader disagree on a
    // field, even where the golden text above is met.
    auto back = provision_config_from_json(serialize_provision_config(c));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, c);
  }
  // The restore document survives byte for byte, quotation marks included.
  auto back = provision_config_from_json(serialize_provision_config(full_record()));
  EXPECT_EQ(back->restore, full_record().restore);
}

// Expected outcome of one provision JSON text: a check of the record, or the exact message.
struct TextCase {
  std::string name;
  std::string json;
  std::string error;  // empty: accepted
  // Does nothing unless a case sets it, so cases that only need to be accepted can leave it out.
  // It returns void because the ASSERT macros used inside some checks leave the function with a
  // bare return.
  std::function<void(const ProvisionConfig&)> check = [](const ProvisionConfig&) {};
};

TEST(ProvisionRecords, ReadsProvisionJsonByTheStrictRules) {
  // The one field that must be present. It is added to most cases so that they fail, or pass, for
  // the reason in their name and not because it is missing.
  const std::string fr = R"("init_format":"first-run")";
  // Columns count from 1 and point to the start of the offending key or value. In {"hostname":5
  // the brace, the ten characters of the key and the colon take 12 places, so the 5 is reported at
  // column 13. A missing field or a short array is noticed only at the closing bracket:
  // {"hostname":"a"} ends at column 16. For a second "hostname" the report names the key at column
  // 17, even though both values are equal.
  const TextCase cases[] = {
      {"only init_format", "{" + fr + "}", "",
       [](const ProvisionConfig& c) { EXPECT_EQ(c, ProvisionConfig{}); }},
      {"white space around", " \r\n\t{" + fr + "}\n ", ""},
      {"missing init_format", R"({"hostname":"a"})", "missing field `init_format` at line 1 column 16"},
      {"unknown keys at every depth",
       R"({"extra":{"deep":[{"x":{"y":null}}]},"wifi":{"ssid":"s","password":"p","country":"GB","band":{"g":[1]}},)"
       R"("encryption":{"tangServers":[{"url":"u","adv":"a","pin":{}}],"threshold":1,"recoveryKey":"r","more":[]},)" +
           fr + "}",
       "",
       [](const ProvisionConfig& c) {
         // Unknown keys are skipped together with whatever is nested in them, and the known fields
         // beside them are still read. The assertion guards the dereferences that follow.
         ASSERT_TRUE(c.wifi && c.encryption);
         EXPECT_EQ(c.wifi->country, "GB");
         EXPECT_EQ(c.encryption->tang_servers.size(), 1u);
       }},
      {"other spellings are unknown keys", R"({"fightMode":true,"Hostname":"h","Init_format":"x",)" + fr + "}", "",
       [](const ProvisionConfig& c) {
         // Key names have to match exactly. "fightMode" and "Hostname" are ignored like other
         // unknown keys, so the defaults stay, and "Init_format" neither sets the format nor
         // counts as a duplicate.
         EXPECT_FALSE(c.fight_mode);
         EXPECT_FALSE(c.hostname);
       }},
      {"null optionals are absent",
       R"({"hostname":null,"wifi":null,"access":null,"restore":null,"velmorad":null,)" + fr + "}", "",
       [](const ProvisionConfig& c) { EXPECT_EQ(c, ProvisionConfig{}); }},
      {"duplicate key with equal values", R"({"hostname":"a","hostname":"a",)" + fr + "}",
       "duplicate field `hostname` at line 1 column 17"},
      {"duplicate nested key", R"({"access":{"ssh":"disabled","ssh":"disabled"},)" + fr + "}",
       "duplicate field `ssh` at line 1 column 29"},
      {"null fight_mode", R"({"fight_mode":null,)" + fr + "}",
       "invalid type: null, expected a boolean at line 1 column 15"},
      {"null init_format", R"({"init_format":null})",
       "invalid type: null, expected string or map at line 1 column 16"},
      {"init_format as one-member object", R"({"init_format":{"cloud-init":null}})", "",
       [](const ProvisionConfig& c) { EXPECT_EQ(c.init_format, InitFormat::CloudInit); }},
      {"init_format unknown", R"({"init_format":"firstrun"})",
       "unknown variant `firstrun`, expected one of `cloud-init`, `first-run` at line 1 column 16"},
      {"hostname of the wrong type", R"({"hostname":5,)" + fr + "}",
       "invalid type: integer `5`, expected a string at line 1 column 13"},
      {"restore as an object", R"({"restore":{"a":1},)" + fr + "}",
       "invalid type: map, expected a string at line 1 column 12"},
      {"record of the wrong type", R"({"wifi":"home",)" + fr + "}",
       "invalid type: string \"home\", expected struct WifiConfig at line 1 column 9"},
      {"not an object", R"("first-run")", "invalid type: string \"first-run\", expected struct ProvisionConfig at line 1 column 1"},
      {"ssh in capitals", R"({"access":{"ssh":"KEY-ONLY"},)" + fr + "}",
       "unknown variant `KEY-ONLY`, expected one of `key-only`, `password`, `disabled` at line 1 column 18"},
      {"access with only ssh", R"({"access":{"ssh":"key-only"},)" + fr + "}", "",
       [](const ProvisionConfig& c) {
         ASSERT_TRUE(c.access);
         // Keys left out of the access record read the same as null.
         EXPECT_EQ(*c.access, (AccessConfig{SshMode::KeyOnly, std::nullopt, std::nullopt}));
       }},
      {"tangServers not an array", R"({"encryption":{"tangServers":{},"threshold":1,"recoveryKey":"r"},)" + fr + "}",
       "invalid type: map, expected a sequence at line 1 column 30"},
      {"fight_mode as text", R"({"fight_mode":"true",)" + fr + "}",
       "invalid type: string \"true\", expected a boolean at line 1 column 15"},
      {"trailing value", "{" + fr + "} {}", "trailing characters at line 1 column 29"},
      {"trailing character", "{" + fr + "}x", "trailing characters at line 1 column 28"},
      {"invalid UTF-8", "{\"hostname\":\"\xff\"," + fr + "}", "invalid unicode code point at line 1 column 14"},
      {"array form, complete",
       R"(["h",["s","p","US"],null,["disabled"],null,true,null,null,null,"cloud-init"])", "",
       [](const ProvisionConfig& c) {
         // In the array form the position decides the field, in the order in which the writer puts
         // the keys: WiFi is second, access fourth, fight_mode sixth and init_format tenth. Inner
         // records may be arrays too, and ["disabled"] may stop early because the rest of that
         // record is optional.
         EXPECT_EQ(c.hostname, "h");
         EXPECT_EQ(c.wifi, (WifiConfig{"s", "p", "US"}));
         EXPECT_EQ(c.access->ssh, SshMode::Disabled);
         EXPECT_TRUE(c.fight_mode);
         EXPECT_EQ(c.init_format, InitFormat::CloudInit);
       }},
      {"array form without init_format", R"([null,null,null,null,null,false,null,null,null])",
       "invalid length 9, expected struct ProvisionConfig with 10 elements at line 1 column 47"},
      {"array form too long", R"([null,null,null,null,null,false,null,null,null,"first-run",1])",
       "invalid length 11, expected struct ProvisionConfig with 10 elements at line 1 column 60"},
      {"short WifiConfig array", R"({"wifi":["s","p"],)" + fr + "}",
       "invalid length 2, expected struct WifiConfig with 3 elements at line 1 column 17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = provision_config_from_json(c.json);
    // An empty message stands for acceptance, so each case takes exactly one of the two branches.
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      c.check(*r);
    } else {
      ASSERT_FALSE(r.has_value()) << "accepted";
      // The whole message is compared, position included, so a change of wording in the reader
      // breaks this test.
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(ProvisionRecords, ReadsThresholdOnlyAsAnUnsigned32BitInteger) {
  struct Case {
    std::string threshold;
    std::string error;  // empty: accepted
    // An already parsed argument no longer knows how its number was spelt.
    std::string arg_error = error;
  };
  // The two readers differ only where the spelling of the number matters. 18446744073709551616 is
  // 2 to the power of 64, one more than a 64-bit integer can hold, so nlohmann::json stores it as
  // a double and the argument reader sees 1.8446744073709552e+19. The text reader still has the
  // digits and calls it an integer out of range. In the same way 1e3 is quoted as typed in one
  // message and as 1000.0 in the other.
  const Case cases[] = {
      {"0", ""},
      {"4294967295", ""},
      {"7", ""},  // more than the servers: read, the summary judges it
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      // Integers past 64 bits are still integers: out of range, not of the wrong type.
      {"18446744073709551616", "invalid value: integer `18446744073709551616`, expected u32",
       "invalid type: floating point `1.8446744073709552e+19`, expected u32"},
      {"-9223372036854775809", "invalid value: integer `-9223372036854775809`, expected u32",
       "invalid type: floating point `-9.223372036854776e+18`, expected u32"},
      {"1.0", "invalid type: floating point `1.0`, expected u32"},
      {"1e3", "invalid type: floating point `1e3`, expected u32",
       "invalid type: floating point `1000.0`, expected u32"},
      {"\"1\"", "invalid type: string \"1\", expected u32"},
      {"null", "invalid type: null, expected u32"},
  };
  for (const auto& c : cases) {
    const std::string body =
        R"({"tangServers":[{"url":"u","adv":"a"}],"threshold":)" + c.threshold + R"(,"recoveryKey":"r"})";
    // The same rules through the provision text (with a position) and as an argument (without).
    auto text = provision_config_from_json(R"({"init_format":"first-run","encryption":)" + body + "}");
    auto arg = encryption_config_from_value(nlohmann::json::parse(body));
    if (c.error.empty()) {
      ASSERT_TRUE(text.has_value()) << c.threshold << ": " << text.error();
      ASSERT_TRUE(arg.has_value()) << c.threshold << ": " << arg.error();
      // Printing the number back shows that it was not cut: 4294967295 would come out differently
      // from a narrower or signed type.
      EXPECT_EQ(std::to_string(arg->threshold), c.threshold);
      EXPECT_EQ(*text->encryption, *arg);
    } else {
      ASSERT_FALSE(text.has_value()) << c.threshold;
      // The column is the same for each case because the number is preceded by fixed text: 40
      // characters up to the colon after "encryption", then 51 up to the colon after "threshold",
      // so the value starts at column 92. Whatever the length of the number, only text behind it
      // moves.
      EXPECT_EQ(text.error(), c.error + " at line 1 column " + std::to_string(92))
          << c.threshold;
      ASSERT_FALSE(arg.has_value()) << c.threshold;
      EXPECT_EQ(arg.error(), c.arg_error);
    }
  }
}

// Checks the readers for values that are already parsed. They follow the rules of the text reader,
// but their messages end without a line and column, since a parsed value has no position.
TEST(ProvisionRecords, ValueReadersTakeParsedArguments) {
  using nlohmann::json;
  EXPECT_EQ(*wifi_config_from_value(json::parse(R"(["s","p","DE"])")), (WifiConfig{"s", "p", "DE"}));
  EXPECT_EQ(wifi_config_from_value(json::parse(R"(["s","p"])")).error(),
            "invalid length 2, expected struct WifiConfig with 3 elements");
  // Extra array elements are refused, unlike extra object keys, which are ignored: without a name
  // there is no telling what a fourth element is.
  EXPECT_EQ(wifi_config_from_value(json::parse(R"(["s","p","DE","x"])")).error(),
            "invalid length 4, expected struct WifiConfig with 3 elements");
  EXPECT_EQ(wifi_config_from_value(json("home")).error(),
            "invalid type: string \"home\", expected struct WifiConfig");
  EXPECT_EQ(wifi_config_from_value(json::parse(R"({"ssid":"s","password":"p"})")).error(),
            "missing field `country`");
  // The order of object keys does not matter, and an empty controlServer is a valid string and not
  // a missing one.
  EXPECT_EQ(*tailscale_config_from_value(json::parse(R"({"authKey":"k","controlServer":""})")),
            (TailscaleConfig{"", "k"}));
  // The spelling with an underscore is just an unknown key, so the error names the field that was
  // not found.
  EXPECT_EQ(tailscale_config_from_value(json::parse(R"({"control_server":"","authKey":"k"})")).error(),
            "missing field `controlServer`");
  EXPECT_EQ(*access_config_from_value(json::parse(R"(["password",null,"pw"])")),
            (AccessConfig{SshMode::Password, std::nullopt, "pw"}));
  // One element is enough here because the key and the password are optional. A WifiConfig array
  // has no optional part and needs its three.
  EXPECT_EQ(*access_config_from_value(json::parse(R"(["key-only"])")),
            (AccessConfig{SshMode::KeyOnly, std::nullopt, std::nullopt}));
  // A mode can also be given as an object with one member whose value is null, which means the
  // same as the plain string.
  EXPECT_EQ(access_config_from_value(json::parse(R"({"ssh":{"disabled":null},"authorizedKey":null})"))->ssh,
            SshMode::Disabled);
  EXPECT_EQ(*ssh_mode_from_value(json("password")), SshMode::Password);
  EXPECT_EQ(*cloud_enrollment_from_value(json::parse(R"({"issuer":"i","token":"t","extra":1})")),
            (CloudEnrollment{"i", "t"}));
  EXPECT_EQ(*restore_choice_from_value(json::parse(R"({"backup":"b","sameDrone":false})")),
            (RestoreChoice{"b", false}));
  // null is a wrong type for a required boolean and is reported as such. It is not treated like
  // the absent field two checks further down.
  EXPECT_EQ(restore_choice_from_value(json::parse(R"({"backup":"b","sameDrone":null})")).error(),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(restore_choice_from_value(json::parse(R"({"backup":"b","sameDrone":"yes"})")).error(),
            "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(restore_choice_from_value(json::parse(R"({"backup":"b"})")).error(), "missing field `sameDrone`");
  EXPECT_EQ(*init_format_from_value(json("cloud-init")), InitFormat::CloudInit);
  EXPECT_EQ(*init_format_from_value(json::parse(R"({"first-run":null})")), InitFormat::FirstRun);
  EXPECT_EQ(init_format_from_value(json("Cloud-Init")).error(),
            "unknown variant `Cloud-Init`, expected one of `cloud-init`, `first-run`");
  // The object form allows only null as the member's value, because the format carries no data of
  // its own.
  EXPECT_EQ(init_format_from_value(json::parse(R"({"first-run":1})")).error(),
            "invalid type: integer `1`, expected unit variant");
}

}  // namespace
}  // namespace flasher_core::provision
