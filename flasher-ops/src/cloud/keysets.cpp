// The authenticated exchanges: the account's key sets (the operator's cards), a new key set for
// a card about to be written, marking one lost, and a provisioning token for a new drone.
#include <fmt/format.h>

#include "flasher_ops/cloud/cloud_api.hpp"
#include "flasher_ops/cloud/cloud_request.hpp"
#include "platform_http/url_parts.hpp"
#include "platform_json/write.hpp"
#include <platform_core/try.hpp>

namespace flasher_ops::cloud {
namespace {

// {"<key>":<text>}
std::string one_member(std::string_view key, std::string_view text) {
  // The writer appends to `out`, so `out` is declared first and returned once the object is
  // closed. Labels and device names are free text, which is why they go through the JSON writer
  // and not a format string. For example, "label" and "A" give {"label":"A"}.
  std::string out;
  platform::json::Writer writer(out);
  writer.begin_object().field(key, text).end_object();
  return out;
}

// The body of an accepted response decoded by `read`; a failure is "{what}: {cause}".
template <typename Reader>
auto decoded(const platform::Result<CloudResponse>& response, std::string_view what, Reader&& read)
    -> decltype(read(std::string_view())) {
  // A failed request is passed on without the `what` prefix. `is_signed_out` compares the whole
  // message, so a prefix would stop callers from recognising a signed-out session.
  if (!response) return std::unexpected(response.error());
  // The body is a result of its own: the status can be a success while the body was over the size
  // cap or broke off during the transfer.
  if (!response->body) return platform::fail(what, response->body.error());
  auto record = read(*response->body);
  if (!record) return platform::fail(what, record.error());
  return record;
}

}  // namespace

platform::Result<std::vector<CloudCard>> list_cards(const platform::http::Client& client, std::string_view base,
                                                    std::string_view session_token) {
  // The path is appended after a slash, so `base` must come without a trailing one; `api_base_url`
  // strips it.
  auto request = cloud_json_request("GET", fmt::format("{}/v1/me/tang/keysets", base));
  auto response = cloud_request(client, std::move(request), session_token);
  return decoded(response, "unexpected cards response", read_cards);
}

platform::Result<CloudKeyset> create_keyset(const platform::http::Client& client, std::string_view base,
                                            std::string_view session_token, std::string_view label) {
  // The label is sent as given, without trimming or a check for emptiness. The reply describes the
  // new key set, including the advertisement.
  auto request = cloud_json_request("POST", fmt::format("{}/v1/me/tang/keysets", base), one_member("label", label));
  auto response = cloud_request(client, std::move(request), session_token);
  return decoded(response, "unexpected key set response", read_keyset);
}

platform::Status mark_lost(const platform::http::Client& client, std::string_view base,
                           std::string_view session_token, std::string_view id) {
  // The id is made into a single path segment, so that its characters cannot alter the rest of the
  // path. No JSON body is passed, so the request has no Content-Type header either.
  auto request = cloud_json_request(
      "POST", fmt::format("{}/v1/me/tang/keysets/{}/lost", base, platform::http::path_segment(id)));
  // A 2xx status alone settles this call, and the reply is never decoded. Failures, including the
  // signed-out message, reach the caller unchanged.
  TRY(cloud_request(client, std::move(request), session_token, SuccessBody::Unread));
  return {};
}

platform::Result<Provisioned> provision_device(const platform::http::Client& client, std::string_view base,
                                               std::string_view session_token, std::string_view device_name) {
  // Same steps as `create_keyset`; the device name is the body's single member, and the
  // provisioning token comes back in the reply.
  auto request = cloud_json_request("POST", fmt::format("{}/v1/oauth2/device/provision", base),
                                    one_member("device_name", device_name));
  auto response = cloud_request(client, std::move(request), session_token);
  return decoded(response, "unexpected device provision response", read_provisioned);
}

}  // namespace flasher_ops::cloud
