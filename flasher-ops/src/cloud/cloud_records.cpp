// Readers and writers of the cloud's records. Replies are parsed keeping repeated keys, so
// that a repeated unknown member is skipped while a repeated listed one fails the record.
#include "flasher_ops/cloud/cloud_records.hpp"

#include "platform_json/parse.hpp"
#include "platform_json/read.hpp"
#include <platform_core/try.hpp>

namespace flasher_ops::cloud {
namespace {

namespace json = platform::json;

// The one failure text of this file's readers, whether the body is not JSON or a record does not
// fit. The parser's own cause is dropped, so callers add the context, as in "unexpected cards
// response: error decoding response body".
constexpr const char* undecodable = "error decoding response body";

// Parses the body and hands its root value to `reader`. The return type is built from the reader's
// `value_type`, so a reader returning `json::Read<SignIn>` gives a `platform::Result<SignIn>`; a
// reader therefore has to return a type that has that member.
template <typename Reader>
auto read_reply(std::string_view body, Reader&& reader)
    -> platform::Result<typename std::invoke_result_t<Reader, const json::Value&>::value_type> {
  auto parsed = json::parse(body, {.duplicates = json::DuplicateKeys::Keep});
  if (!parsed) return platform::fail(undecodable);
  auto record = reader(*parsed);
  if (!record) return platform::fail(undecodable);
  return std::move(*record);
}

json::Read<SignIn> sign_in_record(const json::Value& value) {
  SignIn out;
  // The field list binds to the members of `out`, which is filled in place. TRY returns early on a
  // failure, so a half-filled record never leaves the function. The link is listed under two
  // spellings, while `to_json` writes just "authUrl".
  TRY(json::read_record(value, "SignIn",
                                {json::required("token", out.token),
                                 json::also_as(json::required("authUrl", out.auth_url), "auth_url")}));
  return out;
}

json::Read<PollUser> poll_user_record(const json::Value& value) {
  PollUser out;
  TRY(json::read_record(value, "PollUser", {json::required("email", out.email)}));
  return out;
}

json::Read<Poll> poll_record(const json::Value& value) {
  Poll out;
  // Both members are optional, so a reply of {} still reads as a Poll; `poll_sign_in` decides what
  // an absent one means. A user that is present goes through `poll_user_record`, which requires an
  // email.
  TRY(json::read_record(value, "Poll",
                                {json::optional("user", out.user, poll_user_record),
                                 json::optional("session_token", out.session_token)}));
  return out;
}

json::Read<CloudCard> card_record(const json::Value& value) {
  CloudCard out;
  // A card needs an id, a label and a creation time. The other three stay empty optionals when
  // absent, and `to_json` turns them into nulls.
  TRY(json::read_record(
      value, "CloudCard",
      {json::required("id", out.id), json::required("label", out.label),
       json::also_as(json::required("createdAt", out.created_at), "created_at"),
       json::also_as(json::optional("lostAt", out.lost_at), "lost_at"),
       json::also_as(json::optional("lastUnlockAt", out.last_unlock_at), "last_unlock_at"),
       json::also_as(json::optional("lastUnlockIp", out.last_unlock_ip), "last_unlock_ip")}));
  return out;
}

// The list itself is the root of the reply, not a member of an enclosing object.
json::Read<std::vector<CloudCard>> cards_list(const json::Value& value) {
  return json::read_list<CloudCard>(value, card_record);
}

json::Read<CloudKeyset> keyset_record(const json::Value& value) {
  CloudKeyset out;
  // The advertisement is kept as JSON and its contents are not examined here; `to_json` later
  // passes it on whole.
  TRY(json::read_record(value, "CloudKeyset",
                                {json::required("id", out.id), json::required("url", out.url),
                                 json::required("advertisement", out.advertisement)}));
  return out;
}

json::Read<Provisioned> provisioned_record(const json::Value& value) {
  Provisioned out;
  TRY(json::read_record(value, "Provisioned", {json::required("provision_token", out.provision_token)}));
  return out;
}

// nlohmann's plain objects are maps, so they come out in ascending byte order of their keys.
nlohmann::ordered_json ordered(const nlohmann::json& value) {
  if (value.is_object()) {
    // An `ordered_json` object keeps insertion order, so filling it in the map's order fixes the
    // sorted order in the output: {"b":1,"a":2} comes out as {"a":2,"b":1}. The recursion does the
    // same for nested objects, while arrays keep their own order.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [key, member] : value.items()) out[key] = ordered(member);
    return out;
  }
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : value) out.push_back(ordered(item));
    return out;
  }
  // Unsigned has to be tested first, because `is_number_integer` is true for unsigned values as
  // well. With the two tests swapped, 18446744073709551615 would be read as a signed 64-bit number
  // and come out as -1.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return value.get<double>();
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>();
  return nullptr;
}

// An absent text becomes null instead of a missing key, so each card entry has the same six keys.
// An empty string is a value and stays "".
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

}  // namespace

// Each of these five pairs `read_reply` with one record reader, so the duplicate-key rule and the
// error text are the same for all of them.
platform::Result<SignIn> read_sign_in(std::string_view body) { return read_reply(body, sign_in_record); }
platform::Result<Poll> read_poll(std::string_view body) { return read_reply(body, poll_record); }
platform::Result<std::vector<CloudCard>> read_cards(std::string_view body) { return read_reply(body, cards_list); }
platform::Result<CloudKeyset> read_keyset(std::string_view body) { return read_reply(body, keyset_record); }
platform::Result<Provisioned> read_provisioned(std::string_view body) { return read_reply(body, provisioned_record); }

nlohmann::ordered_json to_json(const SignIn& sign_in) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["token"] = sign_in.token;
  out["authUrl"] = sign_in.auth_url;
  return out;
}

nlohmann::ordered_json to_json(const std::vector<CloudCard>& cards) {
  // Created as an array explicitly, so that an account without cards gives [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& card : cards) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["id"] = card.id;
    entry["label"] = card.label;
    entry["createdAt"] = card.created_at;
    entry["lostAt"] = text_or_null(card.lost_at);
    entry["lastUnlockAt"] = text_or_null(card.last_unlock_at);
    entry["lastUnlockIp"] = text_or_null(card.last_unlock_ip);
    out.push_back(std::move(entry));
  }
  return out;
}

nlohmann::ordered_json to_json(const CloudKeyset& keyset) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = keyset.id;
  out["url"] = keyset.url;
  // The outer members keep the order written here, but the advertisement's own members come out
  // sorted by key, whatever order the reply had.
  out["advertisement"] = ordered(json::to_nlohmann(keyset.advertisement));
  return out;
}

}  // namespace flasher_ops::cloud
