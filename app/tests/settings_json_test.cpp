// The settings record's written forms and its strict reader.
#include <gtest/gtest.h>

#include <string>

#include "settings/settings_json.hpp"

namespace velmora_flasher::settings {
namespace {

// Has to agree field by field with full_record_pretty below: a field added to the record needs a
// value here and a line there. The text values carry a quote, a backslash, a newline, a control
// character and a non-ASCII letter, so the writer's escaping is covered too.
Settings full_record() {
  Settings s;
  s.ssid = "Café \"net\"";
  s.hostname = "drone-7";
  s.wifi_password = "p\\w\n\x01";
  s.control_server = "https://hs.example/";
  s.authorized_key = "";
  s.no_wifi = true;
  s.telemetry = false;
  s.install_id = std::nullopt;
  s.flashed_hostnames = {"a", "b"};
  s.tang_urls = {};
  // The largest 32-bit unsigned value; a writer that went through a signed 32-bit integer would
  // print -1.
  s.tang_threshold = 4294967295u;
  s.tang_cloud = false;
  s.cloud_link = true;
  s.auth_key = "tskey";
  s.auth_key_written_to = KeyWrite{"drone-7", "2026-01-02T03:04:05Z"};
  s.remote_access = false;
  s.self_hosted = true;
  s.headscale_user = "ops";
  s.ssh_mode = SshMode::KeyOnly;
  s.device_password = "";
  s.fight_mode = true;
  s.encryption = false;
  s.use_local_image = true;
  s.local_image_path = "/tmp/x.img.xz";
  s.board = "rpi";
  s.background_backups = std::nullopt;
  return s;
}

// In this raw string the backslash sequences are JSON escapes and not C++ ones, so \n here is two
// characters. The layout is two spaces per level, an empty list on one line and no newline after
// the last brace.
constexpr const char* full_record_pretty = R"({
  "ssid": "Café \"net\"",
  "hostname": "drone-7",
  "wifiPassword": "p\\w\n\u0001",
  "controlServer": "https://hs.example/",
  "authorizedKey": "",
  "noWifi": true,
  "telemetry": false,
  "installId": null,
  "flashedHostnames": [
    "a",
    "b"
  ],
  "tangUrls": [],
  "tangThreshold": 4294967295,
  "tangCloud": false,
  "cloudLink": true,
  "authKey": "tskey",
  "authKeyWrittenTo": {
    "hostname": "drone-7",
    "at": "2026-01-02T03:04:05Z"
  },
  "remoteAccess": false,
  "selfHosted": true,
  "headscaleUser": "ops",
  "sshMode": "key-only",
  "devicePassword": "",
  "fightMode": true,
  "encryption": false,
  "useLocalImage": true,
  "localImagePath": "/tmp/x.img.xz",
  "board": "rpi",
  "backgroundBackups": null
})";

TEST(SettingsJson, PrettyAndCompactFormsAreByteExact) {
  EXPECT_EQ(settings_to_pretty_text(full_record()), full_record_pretty);

  const std::string compact = settings_to_compact_text(full_record());
  // The compact reply is the pretty file without its layout whitespace.
  std::string squeezed;
  // Flipped by each quote that has no backslash before it. Looking back one character is enough
  // for this sample, where no text ends in a backslash: in the ssid the last inner quote is
  // escaped and skipped, and the closing quote after it ends the string.
  bool in_string = false;
  for (std::size_t i = 0; full_record_pretty[i] != '\0'; ++i) {
    char c = full_record_pretty[i];
    if (c == '"' && (i == 0 || full_record_pretty[i - 1] != '\\')) in_string = !in_string;
    // Only layout is dropped. The space inside the ssid is kept because in_string is true there.
    if (!in_string && (c == ' ' || c == '\n')) continue;
    squeezed += c;
  }
  EXPECT_EQ(compact, squeezed);

  // A default record still writes all of its keys: optional fields without a value appear as null,
  // and lists as [].
  EXPECT_EQ(settings_to_compact_text(Settings{}),
            R"({"ssid":null,"hostname":null,"wifiPassword":"","controlServer":"","authorizedKey":null,)"
            R"("noWifi":false,"telemetry":null,"installId":null,"flashedHostnames":[],"tangUrls":[],)"
            R"("tangThreshold":0,"tangCloud":false,"cloudLink":null,"authKey":"","authKeyWrittenTo":null,)"
            R"("remoteAccess":null,"selfHosted":false,"headscaleUser":"","sshMode":null,"devicePassword":"",)"
            R"("fightMode":false,"encryption":false,"useLocalImage":false,"localImagePath":null,"board":null,)"
            R"("backgroundBackups":null})");
}

TEST(SettingsJson, EveryValueSurvivesARoundTrip) {
  // The full record covers set values and the default one covers nulls and empty lists. Equality
  // of whole records means that a field lost by either the writer or the reader shows up here.
  for (const Settings& record : {full_record(), Settings{}}) {
    auto from_pretty = settings_from_text(settings_to_pretty_text(record));
    ASSERT_TRUE(from_pretty) << from_pretty.error();
    EXPECT_EQ(*from_pretty, record);
    auto from_compact = settings_from_text(settings_to_compact_text(record));
    ASSERT_TRUE(from_compact) << from_compact.error();
    EXPECT_EQ(*from_compact, record);
    // nlohmann::json sorts object keys by name, so this leg gives the reader the keys in
    // alphabetical order and shows that it finds them by name.
    auto from_value = settings_from_json(nlohmann::json(settings_to_json(record)));
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_value, record);
  }
}

// The expected value is the whole record, so a case also checks that keys its text does not
// mention keep their defaults.
struct Accepted {
  const char* name;
  std::string text;
  Settings expected;
};

// Starts from a default record, so a case spells out only the fields it changes.
Settings with(auto change) {
  Settings s;
  change(s);
  return s;
}

TEST(SettingsJson, ReaderAcceptsAndDefaults) {
  const Accepted cases[] = {
      {"empty object", "{}", Settings{}},
      {"one key", R"({"tangThreshold":3})", with([](Settings& s) { s.tang_threshold = 3; })},
      {"largest u32", R"({"tangThreshold":4294967295})", with([](Settings& s) { s.tang_threshold = 4294967295u; })},
      {"other spelling is an unknown key", R"({"SSID":"x","Ssid":"y"})", Settings{}},
      {"unknown keys with any value", R"({"extra":{"deep":[1,{"x":null}]},"n":1.5})", Settings{}},
      {"null for optional keys", R"({"ssid":null,"telemetry":null,"authKeyWrittenTo":null,"sshMode":null})",
       Settings{}},
      {"null, empty and false stay apart", R"({"ssid":"","telemetry":false,"cloudLink":true})",
       with([](Settings& s) { s.ssid = "", s.telemetry = false, s.cloud_link = true; })},
      {"key write with an extra key", R"({"authKeyWrittenTo":{"at":"t","hostname":"h","x":1}})",
       with([](Settings& s) { s.auth_key_written_to = KeyWrite{"h", "t"}; })},
      {"key write as an array", R"({"authKeyWrittenTo":["h","t"]})",
       with([](Settings& s) { s.auth_key_written_to = KeyWrite{"h", "t"}; })},
      {"ssh mode", R"({"sshMode":"password"})", with([](Settings& s) { s.ssh_mode = SshMode::Password; })},
      {"array form, short", R"(["net",null,"pw"])",
       with([](Settings& s) { s.ssid = "net", s.wifi_password = "pw"; })},
      {"whitespace around", " \n\t{\"noWifi\": true}\r\n ", with([](Settings& s) { s.no_wifi = true; })},
      {"list order kept", R"({"tangUrls":["b","a","b"]})",
       with([](Settings& s) { s.tang_urls = {"b", "a", "b"}; })},
  };
  for (const auto& c : cases) {
    auto read = settings_from_text(c.text);
    // Stops the test on a refusal, since the next line dereferences the result.
    ASSERT_TRUE(read) << c.name << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.name;
  }

  std::string full_array = "[";
  // Twenty-six items with 25 commas. The first two keys, ssid and hostname, take null; the third,
  // wifiPassword, does not.
  for (int i = 0; i < 26; ++i) full_array += i == 0 ? "null" : ",null";
  full_array += "]";
  // 26 nulls fail at the first key that is not optional...
  EXPECT_FALSE(settings_from_text(full_array));
  // ...but all 26 values in key order give the record.
  std::string compact = settings_to_compact_text(full_record());
  // The ordered type is needed here. In the array form a value's position decides its field, and
  // the plain json type would sort the keys by name, so the values would land in the wrong fields.
  nlohmann::ordered_json object = nlohmann::ordered_json::parse(compact);
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (auto& [key, value] : object.items()) array.push_back(value);
  auto read = settings_from_text(array.dump());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, full_record());
}

// The fragment is searched for anywhere in the error, so a case fixes the kind of refusal without
// fixing the rest of the wording.
struct Refused {
  const char* name;
  std::string text;
  std::string in_message;
};

TEST(SettingsJson, ReaderRefuses) {
  // The 130 opening brackets have 130 closing ones, so the text is well formed and only its depth
  // can be refused. It sits under an unknown key, whose value is otherwise ignored, so the depth
  // limit holds for skipped values as well.
  std::string too_deep = R"({"x":)" + std::string(130, '[') + std::string(130, ']') + "}";
  const Refused cases[] = {
      {"string for a boolean", R"({"telemetry":"yes"})", "invalid type: string \"yes\""},
      {"null list", R"({"flashedHostnames":null})", "invalid type: null"},
      {"list holding null", R"({"tangUrls":["a",null]})", "invalid type: null"},
      {"null for a text", R"({"wifiPassword":null})", "invalid type: null"},
      {"null for a boolean", R"({"noWifi":null})", "invalid type: null"},
      {"fraction", R"({"tangThreshold":1.5})", "invalid type"},
      {"exponent", R"({"tangThreshold":1e2})", "invalid type"},
      {"negative", R"({"tangThreshold":-1})", "invalid value"},
      {"above u32", R"({"tangThreshold":4294967296})", "invalid value"},
      {"key write without at", R"({"authKeyWrittenTo":{"hostname":"h"}})", "missing field `at`"},
      {"key write short array", R"({"authKeyWrittenTo":["h"]})", "invalid length"},
      {"key write number", R"({"authKeyWrittenTo":{"hostname":"h","at":5}})", "invalid type"},
      {"ssh mode in capitals", R"({"sshMode":"KEY-ONLY"})", "unknown variant"},
      {"duplicate key", R"({"ssid":"a","ssid":"a"})", "duplicate field `ssid`"},
      {"nested duplicate", R"({"authKeyWrittenTo":{"hostname":"h","at":"t","at":"t"}})", "duplicate field `at`"},
      {"trailing text", R"({}x)", "trailing"},
      {"second value", R"({} {})", "trailing"},
      {"truncated", R"({"ssid":"a)", ""},
      {"too deep", too_deep, ""},
      {"string", R"("settings")", "invalid type"},
      {"number", "5", "invalid type"},
      {"boolean", "true", "invalid type"},
      {"null", "null", "invalid type"},
  };
  for (const auto& c : cases) {
    auto read = settings_from_text(c.text);
    // The error may be read only from a failed result, so an accepted text has to end the test
    // here.
    ASSERT_FALSE(read) << c.name;
    EXPECT_NE(read.error().find(c.in_message), std::string::npos) << c.name << ": " << read.error();
  }

  nlohmann::ordered_json values = nlohmann::ordered_json::array();
  const nlohmann::ordered_json defaults = settings_to_json(Settings{});
  // The 26 default values in key order fit the array form, so the null added after them is the
  // only thing left to refuse.
  for (const auto& [key, value] : defaults.items()) values.push_back(value);
  values.push_back(nullptr);
  EXPECT_FALSE(settings_from_text(values.dump())) << "27 values are more than the record has";
}

}  // namespace
}  // namespace velmora_flasher::settings
