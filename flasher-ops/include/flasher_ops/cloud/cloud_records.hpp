// The records of Velmora Cloud's replies, read leniently (unknown members skipped, absent
// optional ones empty) but whole: a member of the wrong type, a listed member given twice or
// text after the value makes the reply unusable. And their JSON for the front end.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform_core/result.hpp"
#include "platform_json/value.hpp"

namespace flasher_ops::cloud {

// A sign-in session opened at the cloud; the operator completes it in the browser at authUrl.
struct SignIn {
  std::string token;
  std::string auth_url;  // "authUrl", also read as "auth_url"
};

struct PollUser {
  std::string email;
};

// A poll that the cloud answered with a success other than 202.
struct Poll {
  std::optional<PollUser> user;
  std::optional<std::string> session_token;
};

// One key set of the account, as the cloud lists it. The dates and the address stay as sent.
struct CloudCard {
  std::string id;
  std::string label;
  std::string created_at;                    // "createdAt", also "created_at"
  std::optional<std::string> lost_at;        // "lostAt", also "lost_at"
  std::optional<std::string> last_unlock_at; // "lastUnlockAt", also "last_unlock_at"
  std::optional<std::string> last_unlock_ip; // "lastUnlockIp", also "last_unlock_ip"
};

// A key set just created: its Tang server and that server's advertisement for it.
struct CloudKeyset {
  std::string id;
  std::string url;
  platform::json::Value advertisement;
};

struct Provisioned {
  std::string provision_token;
};

// Each reader fails with "error decoding response body" whatever the fault.
platform::Result<SignIn> read_sign_in(std::string_view body);
platform::Result<Poll> read_poll(std::string_view body);
platform::Result<std::vector<CloudCard>> read_cards(std::string_view body);
platform::Result<CloudKeyset> read_keyset(std::string_view body);
platform::Result<Provisioned> read_provisioned(std::string_view body);

// {"token":…,"authUrl":…}
nlohmann::ordered_json to_json(const SignIn& sign_in);
// Each card with id, label, createdAt, lostAt, lastUnlockAt, lastUnlockIp (absent ones null).
nlohmann::ordered_json to_json(const std::vector<CloudCard>& cards);
// {"id":…,"url":…,"advertisement":…}; the advertisement with the members of every object in
// ascending byte order of their keys.
nlohmann::ordered_json to_json(const CloudKeyset& keyset);

}  // namespace flasher_ops::cloud
