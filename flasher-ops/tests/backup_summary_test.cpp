// Backup summaries: the card as the front end sees it, the cloud's Tang URLs and the
// threshold rule, and the summary's JSON form.
#include <nlohmann/json.hpp>

#include "backup_fixture.hpp"
#include "flasher_ops/backup/backup_file.hpp"
#include "flasher_ops/backup/store.hpp"

namespace flasher_ops::backup {
namespace {

using backup_test::BackupStoreTest;

// Wraps a card in the smallest valid document and runs it through opening and summarising. Opening
// has to succeed even for a malformed card; such a card shows up only as an empty optional in the
// summary.
std::optional<Card> card_of(const std::string& card_json) {
  auto header = open_backup(R"({"format":1,"hostname":"h","created":"1","card":)" + card_json + "}");
  EXPECT_TRUE(header.has_value()) << header.error();
  return summarize_backup("h-1", *header).card;
}

TEST_F(BackupStoreTest, SummarisesCardsAndTakesOutTheCloudKeyServer) {
  backup_test::EnvVar api("VELMORA_API_URL", "  https://cloud.test/// \n");
  const std::string cloud = "https://cloud.test/v1/tang/ks-1";
  struct Case {
    std::string name, card;
    std::optional<Card> expected;
  };
  // The cloud flag is worked out from the URLs, and a "cloud" member in the file is ignored. URLs
  // under the base's /v1/tang/ are taken out and together count as one server. The threshold is
  // capped at the remaining URLs plus that one: 2 stays 2 with one URL and the cloud, 5 becomes 1
  // with a single URL, and 3 becomes 1 when only the cloud is listed twice. 4294967296 is one more
  // than 32 bits hold.
  const Case cases[] = {
      {"empty card", "{}", Card{}},
      {"no card", "null", std::nullopt},
      {"all members",
       R"({"fightMode":true,"passwordLogin":true,"encryption":null,"controlServer":"https://hs","tailnetNode":true,"other":[1]})",
       Card{true, true, std::nullopt, "https://hs", true}},
      {"null boolean spoils the card", R"({"fightMode":null})", std::nullopt},
      {"wrong type spoils the card", R"({"controlServer":1})", std::nullopt},
      {"card of another type", R"("yes")", std::nullopt},
      {"cloud claimed, no cloud URL", R"({"encryption":{"cloud":true,"threshold":1,"tangUrls":["http://t"]}})",
       Card{false, false, CardEncryption{1, {"http://t"}, false}, "", false}},
      {"one cloud URL of two, threshold 2",
       R"({"encryption":{"threshold":2,"tangUrls":["http://t","\u00a0 )" + cloud + R"( \n"]}})",
       Card{false, false, CardEncryption{2, {"http://t"}, true}, "", false}},
      {"threshold above the servers", R"({"encryption":{"threshold":5,"tangUrls":["http://t"]}})",
       Card{false, false, CardEncryption{1, {"http://t"}, false}, "", false}},
      {"only cloud URLs", R"({"encryption":{"threshold":3,"tangUrls":[")" + cloud + R"(",")" + cloud + R"("]}})",
       Card{false, false, CardEncryption{1, {}, true}, "", false}},
      {"other cloud path is not the key server",
       R"({"encryption":{"threshold":1,"tangUrls":["https://cloud.test/v1/other","https://cloud.test.evil/v1/tang/x"]}})",
       Card{false, false, CardEncryption{1, {"https://cloud.test/v1/other", "https://cloud.test.evil/v1/tang/x"}, false},
            "", false}},
      {"empty encryption", R"({"encryption":{}})", Card{false, false, CardEncryption{}, "", false}},
      {"threshold out of range", R"({"encryption":{"threshold":4294967296}})", std::nullopt},
      {"URL of another type", R"({"encryption":{"tangUrls":[1]}})", std::nullopt},
      {"duplicate known member", R"({"fightMode":true,"fightMode":true})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(card_of(c.card), c.expected) << c.name;
  }
}

TEST_F(BackupStoreTest, ReadsTheApiBaseUrlAtEachSummary) {
  const std::string doc = document("h", "1", R"({"encryption":{"threshold":1,"tangUrls":["https://a.test/v1/tang/k"]}})");
  ASSERT_TRUE(create_backup(dir_, doc).has_value());
  {
    backup_test::EnvVar api("VELMORA_API_URL", "https://a.test");
    // The file is stored once and not touched again; only the variable changes between the two
    // listings. The cloud flag is thus decided when listing, not when storing.
    EXPECT_TRUE(list_backup_summaries(dir_).at(0).card->encryption->cloud);
  }
  {
    backup_test::EnvVar api("VELMORA_API_URL", "https://b.test/");
    EXPECT_FALSE(list_backup_summaries(dir_).at(0).card->encryption->cloud);
  }
}

TEST_F(BackupStoreTest, WritesSummariesInTheirKeyOrder) {
  backup_test::EnvVar api("VELMORA_API_URL", "https://c.test");
  // The raw string holds JSON escapes, so the host name is read as Hawk "3" and has to be escaped
  // again on the way out.
  auto header = open_backup(document(R"(Hawk \"3\")", "2025",
                                     R"({"encryption":{"threshold":2,"tangUrls":["https://c.test/v1/tang/a","u"]}})"));
  ASSERT_TRUE(header.has_value());
  const BackupSummary s = summarize_backup("hawk3-2025", *header);
  // Members the card left out are written with their defaults, false or an empty string, and "u"
  // remains as the only Tang URL. The threshold of 2 stays because the cloud counts as the second
  // server.
  EXPECT_EQ(to_json(s),
            R"({"id":"hawk3-2025","hostname":"Hawk \"3\"","created":"2025","card":{"fightMode":false,)"
            R"("passwordLogin":false,"encryption":{"threshold":2,"tangUrls":["u"],"cloud":true},)"
            R"("controlServer":"","tailnetNode":false}})");
  // ordered_json keeps the order of members and compares it too, so the text and the value form
  // must agree in order as well as in content.
  EXPECT_EQ(to_value(s), nlohmann::ordered_json::parse(to_json(s)));
  const BackupSummary bare{"i", "h", "c", std::nullopt};
  EXPECT_EQ(to_json(bare), R"({"id":"i","hostname":"h","created":"c","card":null})");
  EXPECT_EQ(to_value(std::vector<BackupSummary>{bare}), nlohmann::ordered_json::parse("[" + to_json(bare) + "]"));
}

}  // namespace
}  // namespace flasher_ops::backup
