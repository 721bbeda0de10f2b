// The two sign-in exchanges. They carry no credentials: the start opens a session that the
// operator completes in the browser, and each poll asks whether that has happened.
#include <fmt/format.h>

#include "flasher_ops/cloud/cloud_api.hpp"
#include "flasher_ops/cloud/cloud_request.hpp"
#include "platform_http/url_parts.hpp"
#include <platform_core/try.hpp>

namespace flasher_ops::cloud {
namespace {

// For bodies that could not be received or decoded. A refusal by status is worded by
// `cloud_error_body` instead.
std::unexpected<std::string> unexpected_reply(std::string_view cause) {
  return platform::fail("unexpected sign-in response", cause);
}

}  // namespace

platform::Result<SignIn> start_sign_in(const platform::http::Client& client, std::string_view base) {
  auto request = cloud_json_request("POST", fmt::format("{}/v1/oauth2/user/sessions", base), R"({"platform":"desktop"})");
  // Uses `cloud_send` because `cloud_request` refuses a blank token, and there is no session yet.
  // A 401 is therefore reported like other error statuses, not as signed out.
  auto response = TRY(cloud_send(client, std::move(request)));
  if (!response.success()) return platform::fail(cloud_error_body(response));
  if (!response.body) return unexpected_reply(response.body.error());
  auto sign_in = read_sign_in(*response.body);
  if (!sign_in) return unexpected_reply(sign_in.error());
  return std::move(*sign_in);
}

// Three outcomes: a value once the operator has finished, an empty optional while the caller
// should poll again, and an error otherwise.
platform::Result<std::optional<SignedIn>> poll_sign_in(const platform::http::Client& client, std::string_view base,
                                                       std::string_view token) {
  platform::http::Request request{
      .url = fmt::format("{}/v1/oauth2/user/sessions/poll/{}", base, platform::http::path_segment(token))};
  // These two statuses carry their whole meaning, so their bodies are skipped and stay empty. The
  // 202 must be handled before the success check below: it is a 2xx status, and its empty body
  // would fail to decode.
  static constexpr int unread[] = {202, 404};
  auto response = TRY(cloud_send(client, std::move(request), unread));
  if (response.status == 202) return std::optional<SignedIn>();
  if (response.status == 404) return platform::fail(std::string(sign_in_expired_message));
  if (!response.success()) return platform::fail(cloud_error_body(response));
  if (!response.body) return unexpected_reply(response.body.error());
  auto poll = read_poll(*response.body);
  if (!poll) return unexpected_reply(poll.error());
  // A successful reply that lacks the user or the session token counts as still pending, not as an
  // error.
  if (!poll->user || !poll->session_token) return std::optional<SignedIn>();
  return std::optional<SignedIn>(SignedIn{std::move(*poll->session_token), std::move(poll->user->email)});
}

}  // namespace flasher_ops::cloud
