// A drone's backup document as the local store reads it: the four members it looks at
// (format, created, hostname, card) and the summary the front end lists. Every other member
// belongs to the drone's daemon and passes through unread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform_core/result.hpp"
#include "platform_json/read.hpp"
#include "platform_json/write.hpp"

namespace flasher_ops::backup {

// The only document format this program reads.
inline constexpr std::uint64_t supported_format = 1;
inline constexpr std::string_view not_a_backup = "This isn't an Velmora backup";

struct CardEncryption {
  std::uint32_t threshold = 0;
  std::vector<std::string> tang_urls;
  bool cloud = false;  // derived by summarize_backup, never read from a document
  bool operator==(const CardEncryption&) const = default;
};

// The drone's card settings as the backup describes them.
struct Card {
  bool fight_mode = false;
  bool password_login = false;
  std::optional<CardEncryption> encryption;
  std::string control_server;  // empty: hosted Tailscale
  bool tailnet_node = false;
  bool operator==(const Card&) const = default;
};

struct Header {
  std::optional<std::uint64_t> format;
  std::string created;   // RFC 3339 as the drone wrote it
  std::string hostname;
  std::optional<platform::json::Value> card;  // read as Card only when summarised
};

struct BackupSummary {
  std::string id;
  std::string hostname;
  std::string created;
  std::optional<Card> card;  // none: no card, or one that cannot be read
  bool operator==(const BackupSummary&) const = default;
};

// The header of a document, checked for the supported format. Messages: "This isn't an
// Velmora backup", "... — it names no format", "This backup is format N and this Flasher reads
// only format 1 — update the Flasher".
platform::Result<Header> open_backup(std::string_view bytes);

// A card value; fails on any listed member of the wrong type.
platform::json::Read<Card> read_card(const platform::json::Value& value);

// The summary of a stored backup; the cloud's own Tang URLs (under the API base URL read now,
// plus "/v1/tang/") are taken out of the card's list and counted as `cloud`.
BackupSummary summarize_backup(std::string_view id, const Header& header);

// Writers in the listed key order; an absent card or encryption is null.
void write_json(platform::json::Writer& out, const CardEncryption& value);
void write_json(platform::json::Writer& out, const Card& value);
void write_json(platform::json::Writer& out, const BackupSummary& value);
std::string to_json(const BackupSummary& value);
// The same as a JSON value in that key order, for command replies.
nlohmann::ordered_json to_value(const BackupSummary& value);
nlohmann::ordered_json to_value(const std::vector<BackupSummary>& values);

}  // namespace flasher_ops::backup
