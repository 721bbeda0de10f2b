// The backup header reader, which checks a whole document but builds only the members the
// store reads, against a whole reading by the strict JSON reader: the same documents are
// backups, with the same header and card, over a table of tricky inputs and every truncation
// and many single-byte changes of a real-looking document.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "flasher_ops/backup/backup_file.hpp"
#include "platform_json/parse.hpp"
#include "platform_json/read.hpp"

namespace flasher_ops::backup {
namespace {

namespace json = platform::json;

// The header as a whole reading of the document gives it.
platform::Result<Header> reference_header(std::string_view bytes) {
  // Repeated members stay in the parsed document, so it is the record reader below that meets
  // them, not the parser.
  auto doc = json::parse(bytes, {.duplicates = json::DuplicateKeys::Keep});
  if (!doc || !doc->is_object()) return platform::fail(std::string(not_a_backup));
  Header h;
  // The card is passed through unread, so a card of the wrong shape does not fail the header;
  // outcome() finds that out later through read_card.
  auto card = [](const json::Value& v) -> json::Read<json::Value> { return v; };
  auto r = json::read_record(*doc, "Header",
                             {json::optional("format", h.format), json::defaulted("created", h.created),
                              json::defaulted("hostname", h.hostname), json::optional("card", h.card, card)});
  if (!r) return platform::fail(std::string(not_a_backup));
  // format is read as optional so that a document without one can be told from a document that is
  // no backup, and gets its own message.
  if (!h.format) return platform::fail(fmt::format("{} — it names no format", not_a_backup));
  // The wording is shorter than open_backup's on purpose of comparison only: outcome() folds both
  // into "other format".
  if (*h.format != supported_format) return platform::fail(fmt::format("format {}", *h.format));
  return h;
}

// What the store makes of a document: its message, or the members it reads and the card.
std::string outcome(const platform::Result<Header>& header) {
  // Other refusals are compared with their full message, so the two readers must agree on the
  // reason and not merely on refusing.
  if (!header) return header.error().starts_with("This backup is format") || header.error().starts_with("format ")
                          ? "other format"
                          : "refused: " + header.error();
  std::string card = "no card";
  if (header->card) {
    // A card that cannot be read is an outcome of its own beside the header's members, not a
    // refusal of the document.
    auto read = read_card(*header->card);
    if (!read) {
      card = "unreadable card";
    } else {
      card = fmt::format("card {} {} {} {} ", read->fight_mode, read->password_login, read->control_server,
                         read->tailnet_node);
      if (read->encryption) {
        card += fmt::format("threshold {} urls {}", read->encryption->threshold,
                            fmt::join(read->encryption->tang_urls, ","));
      }
    }
  }
  return fmt::format("format {} created {} hostname {} {}", *header->format, header->created, header->hostname, card);
}

// The failure message prints the document with its unprintable bytes escaped, since many inputs
// hold control characters or broken UTF-8.
void expect_same(const std::string& bytes) {
  EXPECT_EQ(outcome(open_backup(bytes)), outcome(reference_header(bytes))) << testing::PrintToString(bytes);
}

// Mixes escaped and raw non-ASCII text, an escaped quote, several number forms, nested containers
// and 18446744073709551616, which is one more than 64 unsigned bits can hold. The truncations and
// byte changes below thus also fall inside such tokens.
const std::string real_looking =
    "{\"format\":1,\"created\":\"2026-12-01T10:00:00Z\",\"hostname\":\"hawk\",\"wifi\":[{\"ssid\":\"caf\\u00e9\","
    "\"psk\":\"s3cr\\\"et\"}],\"card\":{\"fightMode\":true,\"x\":[1,2.5e3,-0,null],\"encryption\":{\"threshold\":2,"
    "\"tangUrls\":[\"http://t1\",\"http://t2\"],\"cloud\":true},\"controlServer\":\"https://hs\"},"
    "\"tailscale\":{\"state\":\"\xc3\xa9\xf0\x9f\x9a\x81\",\"n\":18446744073709551616,\"deep\":[[[{\"a\":{}}]]]}}";

TEST(BackupHeader, ReadsEveryDocumentAsAWholeReadingDoes) {
  // The names count the document's own object as a level: 126 arrays inside it make 127. Placed
  // inside the card they sit one level deeper, so the four cases below reach depths of 127, 128,
  // 128 and 129.
  const std::string deep127 = std::string(126, '[') + std::string(126, ']');
  const std::string deep128 = std::string(127, '[') + std::string(127, ']');
  // No row states its expected result, as the reference reader supplies it, so a new input can
  // simply be added. The row with a NUL byte passes its length, 22, because a plain literal would
  // be cut at that byte.
  const std::vector<std::string> cases = {
      real_looking,
      "",
      " ",
      "{}",
      "[]",
      "null",
      "\"x\"",
      "1",
      R"({"format":1})",
      R"(  {"format":1}  )",
      "\t\r\n{\"format\":1}\n",
      "\xef\xbb\xbf{\"format\":1}",
      R"({"format":1} x)",
      R"({"format":1}{})",
      R"({"format":1,})",
      R"({"format":1,"x":[1,]})",
      R"({"format":1,"x":{"a":1,}})",
      R"({"format":1,"x":[1 2]})",
      R"({"format":1,"x":{"a" 1}})",
      R"({"format":1,"x":{1:2}})",
      R"({"format":1,"x":{"a":}})",
      R"({"format":1,,"x":1})",
      R"({"format":1 "x":1})",
      R"({"format":null})",
      R"({"format":"1"})",
      R"({"format":1.0})",
      R"({"format":-1})",
      R"({"format":2})",
      R"({"format":18446744073709551615})",
      R"({"format":18446744073709551616})",
      R"({"format":1,"format":1})",
      R"({"\u0066ormat":1,"format":1})",
      R"({"\u0066ormat":1})",
      R"({"format":1,"created":5})",
      R"({"format":1,"hostname":null})",
      R"({"format":1,"hostname":"a","hostname":"b"})",
      R"({"format":1,"x":1,"x":2,"y":{"z":1,"z":2}})",
      R"({"format":1,"n":1e400})",
      R"({"format":1,"n":-1e400})",
      R"({"format":1,"n":1e-400})",
      R"({"format":1,"n":123456789012345678901234567890})",
      R"({"format":1,"n":-123456789012345678901234567890})",
      R"({"format":1,"n":-9223372036854775809})",
      R"({"format":1,"n":01})",
      R"({"format":1,"n":1.})",
      R"({"format":1,"n":.5})",
      R"({"format":1,"n":-})",
      R"({"format":1,"n":1e})",
      R"({"format":1,"n":1e+})",
      R"({"format":1,"n":-0.0e-0})",
      R"({"format":1,"n":+1})",
      R"({"format":1,"n":tru})",
      R"({"format":1,"n":True})",
      R"({"format":1,"n":nul})",
      R"({"format":1,"s":"\ud83d\ude81"})",
      R"({"format":1,"s":"\ud83d"})",
      R"({"format":1,"s":"\ude81"})",
      R"({"format":1,"s":"\ud83d\u0041"})",
      R"({"format":1,"s":"\ud83dx"})",
      R"({"format":1,"s":"\u12"})",
      R"({"format":1,"s":"\uZZZZ"})",
      R"({"format":1,"s":"\x"})",
      R"({"format":1,"s":"\/\b\f\n\r\t\\\""})",
      "{\"format\":1,\"s\":\"a\tb\"}",
      std::string("{\"format\":1,\"s\":\"a\0b\"}", 22),
      "{\"format\":1,\"s\":\"\x7f\"}",
      "{\"format\":1,\"s\":\"\xff\"}",
      "{\"format\":1,\"s\":\"\xc0\xaf\"}",
      "{\"format\":1,\"s\":\"\xed\xa0\x80\"}",
      "{\"format\":1,\"s\":\"\xf4\x90\x80\x80\"}",
      "{\"format\":1,\"s\":\"\xe2\x82\"}",
      "{\"format\":1,\"\xff\":1}",
      "{\"format\":1,\"s\":\"unterminated}",
      "{\"format\":1,\"x\":" + deep127 + "}",
      "{\"format\":1,\"x\":" + deep128 + "}",
      "{\"format\":1,\"card\":{\"x\":" + deep127 + "}}",
      "{\"format\":1,\"card\":{\"x\":" + deep128 + "}}",
      R"({"format":1,"card":null})",
      R"({"format":1,"card":[]})",
      R"({"format":1,"card":[true,false]})",
      R"({"format":1,"card":{}})",
      R"({"format":1,"card":{"fightMode":null}})",
      R"({"format":1,"card":{"fightMode":true,"fightMode":false}})",
      R"({"format":1,"card":{"fightMode":true,"other":1,"other":2}})",
      R"({"format":1,"card":{"encryption":null}})",
      R"({"format":1,"card":{"encryption":{"threshold":-1}}})",
      R"({"format":1,"card":{"encryption":{"threshold":4294967296}}})",
      R"({"format":1,"card":{"encryption":{"tangUrls":["a",1]}}})",
      R"({"format":1,"card":{"encryption":{"tangUrls":["a"],"tangUrls":["b"]}}})",
      R"({"format":1,"card":{"encryption":[3,["u"]]}})",
      R"({"format":1,"card":{"encryption":{"threshold":1,"junk":{"deep":[1,{"x":2}]}}}})",
      R"({"format":1,"card":5})",
      R"({"format":1,"card":{"controlServer":"x"},"card":{}})",
      R"({"format":1,"card":{"controlServer":"a","\u0063ontrolServer":"b"}})",
  };
  for (const auto& c : cases) expect_same(c);
}

TEST(BackupHeader, AgreesOnEveryTruncationAndSingleByteChange) {
  // The bound is inclusive, so the run goes from the empty text to the whole document.
  for (std::size_t n = 0; n <= real_looking.size(); ++n) expect_same(real_looking.substr(0, n));
  // Quotes, escapes, brackets, separators and number characters can change the structure, while
  // \x01 is not allowed raw in a JSON string and \xff does not occur in UTF-8.
  const std::string replacements = "\"\\{}[],:0e-. \x01\xff" "u1";
  for (std::size_t at = 0; at < real_looking.size(); ++at) {
    for (char c : replacements) {
      std::string changed = real_looking;
      changed[at] = c;
      expect_same(changed);
      // The copy goes in beside the byte just replaced, so this document has c twice where the
      // original had one byte: a colon changed to a comma becomes two commas. With 17 replacements
      // and the removal below, each position gives 35 documents.
      changed.insert(at, 1, c);
      expect_same(changed);
    }
    std::string removed = real_looking;
    removed.erase(at, 1);
    expect_same(removed);
  }
}

}  // namespace
}  // namespace flasher_ops::backup
