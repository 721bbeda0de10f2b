// Reading a backup document's header and card, and the summaries the front end lists.
#include "flasher_ops/backup/backup_file.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "flasher_core/provision/summary.hpp"
#include "flasher_ops/cloud_api/api_base_url.hpp"
#include "platform_json/parse.hpp"
#include "platform_utf8/utf8.hpp"
#include <platform_core/try.hpp>

namespace flasher_ops::backup {

namespace json = platform::json;

namespace {

// Drones' documents are read leniently: unknown members, also repeated ones, are skipped;
// only a known member given twice is a fault. They are checked whole but only the members read
// here are built: the rest (most of a backup) would cost far more memory than the file.
constexpr std::string_view header_members[] = {"format", "created", "hostname", "card"};

// Only the threshold and the Tang URLs come from the document. The cloud flag is not read here:
// summarize_backup derives it from the URLs, so a value stored in a document has no effect.
json::Read<CardEncryption> read_card_encryption(const json::Value& value) {
  CardEncryption e;
  auto urls = [](const json::Value& v) { return json::read_list<std::string>(v, json::read_string); };
  TRY(json::read_record(value, "CardEncryption",
                             {json::defaulted("threshold", e.threshold),
                              json::defaulted("tangUrls", e.tang_urls, urls)}));
  return e;
}

}  // namespace

// A fault in any member read here, including one inside the encryption record, makes TRY return
// early, so the caller gets either a complete card or none.
json::Read<Card> read_card(const json::Value& value) {
  Card c;
  std::optional<CardEncryption> encryption;
  TRY(json::read_record(value, "Card",
                             {json::defaulted("fightMode", c.fight_mode),
                              json::defaulted("passwordLogin", c.password_login),
                              json::optional("encryption", encryption, read_card_encryption),
                              json::defaulted("controlServer", c.control_server),
                              json::defaulted("tailnetNode", c.tailnet_node)}));
  c.encryption = std::move(encryption);
  return c;
}

// This is the gate for every backup document: download, store, listing and restore all call it
// before they use one. Text that doesn't parse, a top level that isn't an object and a header
// member of the wrong kind all end in the same not_a_backup message. Only a missing or different
// format number gets its own wording.
platform::Result<Header> open_backup(std::string_view bytes) {
  // Repeated keys have to survive parsing so that read_record can refuse a header member given
  // twice. If the last one won here, the repetition would be gone before anything could notice it.
  auto doc = json::parse(bytes, {.duplicates = json::DuplicateKeys::Keep, .top_level_members = header_members});
  if (!doc || !doc->is_object()) return platform::fail(std::string(not_a_backup));
  Header h;
  // The card is carried as raw JSON instead of being decoded here, so a card this code can't read
  // doesn't make the whole backup unreadable. summarize_backup decodes it later.
  auto card = [](const json::Value& v) -> json::Read<json::Value> { return v; };
  auto r = json::read_record(*doc, "Header",
                             {json::optional("format", h.format),
                              json::defaulted("created", h.created),
                              json::defaulted("hostname", h.hostname),
                              json::optional("card", h.card, card)});
  if (!r) return platform::fail(std::string(not_a_backup));
  // A card of null is "no card" like a missing one.
  if (!h.format) return platform::fail(fmt::format("{} — it names no format", not_a_backup));
  // The match is exact, so a lower format number is refused just like a higher one.
  if (*h.format != supported_format) {
    return platform::fail(fmt::format(
        "This backup is format {} and this Flasher reads only format {} — update the Flasher",
        *h.format, supported_format));
  }
  return h;
}

// The id comes from the caller, since the document holds none; the listing passes the file name
// without its extension. Header fields are copied as they are, while the encryption part of the
// card is rewritten for display.
BackupSummary summarize_backup(std::string_view id, const Header& header) {
  BackupSummary s{std::string(id), header.hostname, header.created, std::nullopt};
  if (header.card) {
    // A card that fails to read is dropped silently: the backup is still listed, with no card.
    if (auto card = read_card(*header.card)) s.card = std::move(*card);
  }
  if (s.card && s.card->encryption) {
    CardEncryption& e = *s.card->encryption;
    // The prefix ends in a slash, so a path that merely begins with the same letters, such as
    // /v1/tangle, doesn't count as the cloud's.
    const std::string prefix = flasher_ops::cloud_api::api_base_url() + "/v1/tang/";
    const auto before = e.tang_urls.size();
    // Trimming serves the comparison only; URLs that stay in the list keep their white space.
    std::erase_if(e.tang_urls, [&](const std::string& url) { return platform::utf8::trim_white_space(url).starts_with(prefix); });
    e.cloud = e.tang_urls.size() != before;
    // However many cloud URLs were removed, they count as one server. With three URLs, two of them
    // the cloud's, one URL stays and servers is 1 + 1 = 2.
    const std::uint64_t servers = e.tang_urls.size() + (e.cloud ? 1 : 0);
    // The threshold can't exceed the servers shown: a threshold of 3 with 2 servers becomes 2, and
    // with no servers it becomes 0.
    e.threshold = static_cast<std::uint32_t>(std::min<std::uint64_t>(e.threshold, servers));
  }
  return s;
}

// Member names and order here match to_value below, so a change to one output belongs in the other
// too.
void write_json(json::Writer& out, const CardEncryption& value) {
  out.begin_object().field("threshold", value.threshold);
  out.key("tangUrls").begin_array();
  for (const std::string& url : value.tang_urls) out.string(url);
  out.end_array();
  out.field("cloud", value.cloud).end_object();
}

void write_json(json::Writer& out, const Card& value) {
  out.begin_object().field("fightMode", value.fight_mode).field("passwordLogin", value.password_login);
  out.key("encryption");
  // An absent encryption is written as null, not left out, so the member is present in every card.
  if (value.encryption) write_json(out, *value.encryption);
  else out.null();
  out.field("controlServer", value.control_server).field("tailnetNode", value.tailnet_node).end_object();
}

void write_json(json::Writer& out, const BackupSummary& value) {
  out.begin_object().field("id", value.id).field("hostname", value.hostname).field("created", value.created);
  out.key("card");
  if (value.card) write_json(out, *value.card);
  else out.null();
  out.end_object();
}

std::string to_json(const BackupSummary& value) {
  std::string out;
  json::Writer w(out);
  write_json(w, value);
  return out;
}

// Builds the same shape as write_json, but as a value that can be nested in a larger document. The
// ordered type keeps members in the order they are listed here.
nlohmann::ordered_json to_value(const BackupSummary& value) {
  // Starts as null and stays so when the summary has no card.
  nlohmann::ordered_json card = nullptr;
  if (value.card) {
    const Card& c = *value.card;
    nlohmann::ordered_json encryption = nullptr;
    if (c.encryption) {
      encryption = {{"threshold", c.encryption->threshold},
                    {"tangUrls", c.encryption->tang_urls},
                    {"cloud", c.encryption->cloud}};
    }
    card = {{"fightMode", c.fight_mode},
            {"passwordLogin", c.password_login},
            {"encryption", std::move(encryption)},
            {"controlServer", c.control_server},
            {"tailnetNode", c.tailnet_node}};
  }
  return {{"id", value.id}, {"hostname", value.hostname}, {"created", value.created}, {"card", std::move(card)}};
}

nlohmann::ordered_json to_value(const std::vector<BackupSummary>& values) {
  // Made an array explicitly, because a default-constructed value is null and an empty list must
  // come out as [].
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const BackupSummary& s : values) out.push_back(to_value(s));
  return out;
}

}  // namespace flasher_ops::backup
