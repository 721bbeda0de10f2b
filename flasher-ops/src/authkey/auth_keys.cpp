// Minting pre-auth keys through the hosted Tailscale API or a Headscale server, and listing a
// Headscale server's users. Every request carries its own overall limit; every reply is read
// into one message per outcome, naming the service.
#include "flasher_ops/authkey/auth_keys.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "flasher_core/provision/text_helpers.hpp"
#include "flasher_ops/http_clients/http_clients.hpp"
#include "http_clients/http_exchange.hpp"
#include "platform_utf8/utf8.hpp"
#include "platform_json/read.hpp"
#include "platform_time/rfc3339.hpp"

#ifndef VELMORA_TAILSCALE_API_URL
// A build can define this macro, and the admin one below, to point at another server; the default
// applies only when it has not. The values are read through the KeyServices defaults further down,
// so a caller can still replace them for each call.
#define VELMORA_TAILSCALE_API_URL "https://api.tailscale.com"
#endif
#ifndef VELMORA_TAILSCALE_ADMIN_URL
#define VELMORA_TAILSCALE_ADMIN_URL "https://login.tailscale.com"
#endif

// Every awaited call is first held in a named local: g++ 12 destroys temporaries of a
// co_await expression twice.
namespace flasher_ops::authkey {
namespace {

namespace http = platform::http;
namespace json = platform::json;
using flasher_core::provision::trim;

constexpr std::string_view tailscale = "Tailscale";
constexpr std::string_view headscale = "Headscale";

// A user list of a few thousand users fits; nothing these services answer is larger.
constexpr std::size_t max_reply_bytes = 4u << 20;
// An error page is quoted in the message only up to here.
constexpr std::size_t max_quoted_body = 4096;

// Callers append paths that begin with "/", so every trailing slash is dropped after trimming: "
// host:8080// " becomes "host:8080". Blank text, or text of slashes alone, gives an empty string.
std::string base_url(std::string_view control_server) {
  std::string base = trim(control_server);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

bool has_prefix(std::string_view key, std::string_view prefix) {
  return key.size() >= prefix.size() && key.substr(0, prefix.size()) == prefix;
}

// Words a 401 for the service that sent it, with the step that gets a new key. The hosted variant
// takes its admin address from the services, so a replaced address shows up in the message too.
std::string refused_message(std::string_view service, const KeyServices& services) {
  if (service == headscale) {
    return "Headscale refused the API key — it may have expired. Make a new one with "
           "`headscale apikeys create --expiration 365d`.";
  }
  return fmt::format("Tailscale refused the API access token — tokens last at most 90 days. Generate a new one at "
                     "{}/admin/settings/keys (Generate access token).",
                     base_url(services.tailscale_admin));
}

std::string quoted_body(std::string_view body) {
  // The cut comes before the UTF-8 repair because it counts bytes and may split a character; in
  // the other order half a character could end up in the message. The original size decides on the
  // ellipsis: 5000 bytes are quoted as the first 4096 and "…", exactly 4096 without it.
  std::string text = platform::utf8::replace_invalid_sequences(body.substr(0, max_quoted_body));
  if (body.size() > max_quoted_body) text += "…";
  return text;
}

// The reply classification shared by the three requests.
template <typename T, typename Reader>
platform::Result<T> classify(std::string_view service, const http_clients::Exchange& answer, const KeyServices& services,
                             Reader reader) {
  // Without a head there is no status to judge, and the exchange must then carry an error, which
  // is dereferenced here. Connect failures and timeouts share one hint the operator can act on;
  // other kinds show their own message.
  if (!answer.head) {
    const auto& error = *answer.error;
    if (error.kind == http::ErrorKind::Connect || error.kind == http::ErrorKind::Timeout) {
      return platform::fail(
          fmt::format("Couldn't reach {} — check the address and that this computer is online.", service));
    }
    return platform::fail(fmt::format("Couldn't reach {}: {}", service, error.message));
  }
  const int status = answer.head->status;
  // Tested before the general failure branch, which would otherwise answer with the bare status
  // and body instead of telling the operator how to replace the key.
  if (status == 401) return platform::fail(refused_message(service, services));
  if (answer.head->success()) {
    // A success status together with an error means the exchange failed after the head had
    // arrived. The body may be incomplete, so it is reported as unexpected and never handed to the
    // reader.
    if (answer.error) return platform::fail(fmt::format("Unexpected answer from {}: {}", service, answer.error->message));
    auto decoded = json::read_text(answer.body, reader, {.duplicates = json::DuplicateKeys::Keep});
    if (!decoded) return platform::fail(fmt::format("Unexpected answer from {}: {}", service, decoded.error()));
    return std::move(*decoded);
  }
  // When the error reply itself broke off, its body is left out and the message ends after the
  // status and colon.
  const std::string body = answer.error ? std::string() : quoted_body(answer.body);
  return platform::fail(fmt::format("{} answered {}: {}", service, http::status_text(status), body));
}

json::Read<std::string> read_auth_key(const json::Value& value) {
  std::string key;
  if (auto read = json::read_record(value, "AuthKey", {json::required("key", key)}); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return key;
}

// Headscale wraps the key in an object, {"preAuthKey":{"key":"…"}}, while the hosted reply has
// "key" at the top level. The inner object therefore goes through the same read_auth_key that
// reads a whole hosted reply.
json::Read<std::string> read_headscale_created(const json::Value& value) {
  std::string key;
  if (auto read = json::read_record(value, "HeadscaleCreated", {json::required("preAuthKey", key, read_auth_key)});
      !read) {
    return std::unexpected(std::move(read.error()));
  }
  return key;
}

json::Read<HeadscaleUser> read_user(const json::Value& value) {
  HeadscaleUser user;
  if (auto read = json::read_record(value, "User", {json::required("id", user.id), json::required("name", user.name)});
      !read) {
    return std::unexpected(std::move(read.error()));
  }
  return user;
}

json::Read<std::vector<HeadscaleUser>> read_users(const json::Value& value) {
  std::vector<HeadscaleUser> users;
  auto list = [](const json::Value& v) { return json::read_list<HeadscaleUser>(v, read_user); };
  if (auto read = json::read_record(value, "Users", {json::required("users", users, list)}); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return users;
}

// A client set in the services wins, which lets a caller direct all requests here through its own;
// otherwise the shared one is used, and failing to get it becomes the caller's error.
platform::Result<std::shared_ptr<http::Client>> client_of(const KeyServices& services) {
  if (services.client) return services.client;
  return http_clients::shared_http_client();
}

http::Request bearer_request(std::string method, std::string url, std::string_view api_key,
                             const KeyServices& services) {
  http::Request request{.method = std::move(method), .url = std::move(url)};
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", api_key));
  // The limit belongs to one request, not to the whole operation: minting through Headscale sends
  // two in a row and may take up to twice this long.
  request.time_limit = services.request_limit;
  return request;
}

http::Request json_post(std::string url, std::string_view api_key, std::string body, const KeyServices& services) {
  http::Request request = bearer_request("POST", std::move(url), api_key, services);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  return request;
}

asio::awaitable<http_clients::Exchange> send(std::shared_ptr<http::Client> client, http::Request request) {
  auto answering = http_clients::exchange_async(std::move(client), std::move(request), {.max_body_bytes = max_reply_bytes});
  co_return co_await std::move(answering);
}

asio::awaitable<platform::Result<std::string>> mint_hosted(std::string api_key, KeyServices services) {
  auto client = client_of(services);
  if (!client) co_return platform::fail(client.error());
  // The "-" in the path stands for the tailnet the token belongs to, so the operator need not name
  // it.
  auto request = json_post(base_url(services.tailscale_api) + "/api/v2/tailnet/-/keys", api_key,
                           tailscale_key_request_body(), services);
  auto sending = send(*client, std::move(request));
  const auto answer = co_await std::move(sending);
  co_return classify<std::string>(tailscale, answer, services, read_auth_key);
}

asio::awaitable<platform::Result<std::string>> mint_headscale(std::string control_server, std::string api_key,
                                                              std::string user, KeyServices services) {
  // Headscale is asked for its users first because the key request below takes a user's id, while
  // the operator supplies a name. A failed listing ends the minting with that listing's own
  // message.
  auto listing = headscale_request(control_server, api_key, services);
  auto users = co_await std::move(listing);
  if (!users) co_return platform::fail(std::move(users.error()));
  // Points into *users, so the list must stay alive and unchanged until the request body has been
  // built from the id.
  const HeadscaleUser* chosen = nullptr;
  for (const auto& candidate : *users) {
    // The comparison is exact, case included, and the first match wins: "Pilot" does not find
    // "pilot". Only the operator's name was trimmed, by mint_auth_key, not the listed ones.
    if (candidate.name == user) {
      chosen = &candidate;
      break;
    }
  }
  // Leaves before the POST, so a mistyped name creates nothing on the server.
  if (chosen == nullptr) co_return platform::fail(fmt::format("Headscale has no user named \"{}\"", user));

  auto client = client_of(services);
  if (!client) co_return platform::fail(client.error());
  // The clock is read here, after the listing has come back, so the time spent on that request
  // does not shorten the key's life.
  auto request = json_post(base_url(control_server) + "/api/v1/preauthkey", api_key,
                           headscale_preauthkey_body(chosen->id, services.now()), services);
  auto sending = send(*client, std::move(request));
  const auto answer = co_await std::move(sending);
  co_return classify<std::string>(headscale, answer, services, read_headscale_created);
}

}  // namespace

std::string KeyServices::default_tailscale_api() { return VELMORA_TAILSCALE_API_URL; }
std::string KeyServices::default_tailscale_admin() { return VELMORA_TAILSCALE_ADMIN_URL; }

std::string tailscale_key_request_body() {
  // nlohmann::json keeps its members sorted by key, which is the order these bodies need.
  nlohmann::json create = {{"reusable", false}, {"ephemeral", false}, {"preauthorized", true}};
  // The doubled braces matter: nlohmann::json reads a list of pairs as an object, but a lone
  // {"devices", x} as a two-element array. The nesting has to come out as capabilities, devices,
  // create. The expiry here is a duration in seconds, unlike the Headscale body's.
  nlohmann::json body = {{"capabilities", {{"devices", {{"create", create}}}}},
                         {"expirySeconds", key_expiry_seconds},
                         {"description", "Velmora Flasher"}};
  return body.dump();
}

std::string headscale_preauthkey_body(std::string_view user_id, std::chrono::system_clock::time_point now) {
  // Headscale takes an instant rather than a duration, so the same key_expiry_seconds is added to
  // the given time and written as an RFC 3339 date in UTC. Passing the time in keeps the body
  // reproducible.
  nlohmann::json body = {{"user", std::string(user_id)},
                         {"reusable", false},
                         {"ephemeral", false},
                         {"expiration", platform::time::rfc3339_utc(now + std::chrono::seconds(key_expiry_seconds))}};
  return body.dump();
}

asio::awaitable<platform::Result<std::vector<HeadscaleUser>>> headscale_request(std::string control_server,
                                                                                std::string api_key,
                                                                                KeyServices services) {
  auto client = client_of(services);
  if (!client) co_return platform::fail(client.error());
  // The key is trimmed here because headscale_users passes on what it was given; for a key from
  // mint_auth_key, already trimmed, this changes nothing.
  auto request = bearer_request("GET", base_url(control_server) + "/api/v1/user", trim(api_key), services);
  auto sending = send(*client, std::move(request));
  const auto answer = co_await std::move(sending);
  co_return classify<std::vector<HeadscaleUser>>(headscale, answer, services, read_users);
}

// Reduces the listing to names, in the server's order. The ids are dropped, which is why
// mint_headscale calls headscale_request directly.
asio::awaitable<platform::Result<std::vector<std::string>>> headscale_users(std::string control_server,
                                                                            std::string api_key,
                                                                            KeyServices services) {
  auto listing = headscale_request(std::move(control_server), std::move(api_key), std::move(services));
  auto users = co_await std::move(listing);
  if (!users) co_return platform::fail(std::move(users.error()));
  std::vector<std::string> names;
  names.reserve(users->size());
  for (auto& user : *users) names.push_back(std::move(user.name));
  co_return names;
}

// The key's prefix and the presence of a control server decide the route. A Tailscale token
// without a server mints at the hosted API, a Headscale key with a server mints there, and the two
// mismatched pairs are refused before any request is sent. Blank input counts as absent, since
// both values are trimmed first.
asio::awaitable<platform::Result<std::string>> mint_auth_key(std::string control_server, std::string api_key,
                                                             std::string user, KeyServices services) {
  const std::string control = trim(control_server);
  const std::string key = trim(api_key);
  const bool tailscale_token = has_prefix(key, tailscale_api_token_prefix);
  const bool headscale_key = has_prefix(key, headscale_api_key_prefix);
  if (control.empty() && tailscale_token) {
    auto minting = mint_hosted(key, std::move(services));
    co_return co_await std::move(minting);
  }
  if (control.empty() && headscale_key) {
    co_return platform::fail("A Headscale API key needs the Headscale control server URL");
  }
  if (headscale_key) {
    auto minting = mint_headscale(control, key, trim(user), std::move(services));
    co_return co_await std::move(minting);
  }
  // Only reached with a control server set: a token without one was already minted above.
  if (tailscale_token) {
    co_return platform::fail("A Tailscale API access token only works with Tailscale, not a self-hosted control server");
  }
  // Neither prefix matched, so the text is taken to be a finished auth key and returned trimmed,
  // without asking any service. An empty key comes back empty and is not an error.
  co_return key;
}

}  // namespace flasher_ops::authkey
