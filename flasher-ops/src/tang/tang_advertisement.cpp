// Fetching and checking Tang advertisements.
#include "flasher_ops/tang/tang_advertisement.hpp"

#include <fmt/format.h>

#include "flasher_core/provision/text_helpers.hpp"
#include "http_clients/http_exchange.hpp"
#include "platform_http/client.hpp"
#include "platform_json/parse.hpp"

// Every awaited call is first held in a named local: g++ 12 destroys temporaries of a
// co_await expression twice.
namespace flasher_ops::tang {
namespace {

namespace json = platform::json;

// Fetches a Tang server's advertisement and passes on its text only if it has the outer shape of a
// signed document. The fetch cleans up the URL, requests "/adv" under it, sorts out transport and
// status failures, then runs the check on the body. The check looks at structure alone and
// verifies no signature.
constexpr const char* not_an_advertisement = "response is not a Tang advertisement (no payload/signatures)";

}  // namespace

platform::Status check_tang_advertisement(std::string_view text) {
  // A general JSON reading: a key given twice keeps its later value, as most readers do. Only
  // the members looked at are kept.
  static constexpr std::string_view members[] = {"payload", "signature", "signatures"};
  auto parsed = json::parse(text, {.duplicates = json::DuplicateKeys::LastWins, .top_level_members = members});
  if (!parsed) return platform::fail("Tang advertisement is not JSON");
  if (!parsed->is_object()) return platform::fail(not_an_advertisement);
  const json::Value* payload = parsed->find("payload");
  const json::Value* signature = parsed->find("signature");
  const json::Value* signatures = parsed->find("signatures");
  const bool has_payload = payload != nullptr && payload->is_string();
  // Either form will do: a single "signature" string, or a "signatures" array with at least one
  // element, whose contents are not examined.
  const bool has_signature = (signature != nullptr && signature->is_string()) ||
                             (signatures != nullptr && signatures->is_array() && !signatures->as_array().empty());
  if (!has_payload || !has_signature) return platform::fail(not_an_advertisement);
  return {};
}

asio::awaitable<platform::Result<std::string>> fetch_tang_adv(std::string url, TangFetch fetch) {
  std::string base = flasher_core::provision::trim(url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.starts_with("http://") && !base.starts_with("https://")) {
    co_return platform::fail("Tang URL must start with http:// or https://");
  }
  platform::http::ClientOptions options;
  options.total_timeout = fetch.time_limit;
  auto client = platform::http::Client::create(std::move(options));
  if (!client) co_return platform::fail(fmt::format("http client: {}", client.error()));

  const std::string request_url = base + "/adv";
  platform::http::Request request{.url = request_url};
  http_clients::ExchangeOptions limits{.max_body_bytes = fetch.max_bytes, .body_of_success_only = true};
  auto answering = http_clients::exchange_async(std::move(*client), std::move(request), limits);
  const auto answer = co_await std::move(answering);
  // The order of these checks matters. No head means no answer came at all, and the error is then
  // read; a head with an error, tested last, means the body failed after a successful status.
  if (!answer.head) {
    co_return platform::fail(fmt::format("could not reach Tang at {}: {}", request_url, answer.error->message));
  }
  if (!answer.head->success()) {
    co_return platform::fail(
        fmt::format("Tang returned {} for {}", platform::http::status_text(answer.head->status), request_url));
  }
  if (answer.error) co_return platform::fail(fmt::format("reading Tang advertisement: {}", answer.error->message));
  if (auto checked = check_tang_advertisement(answer.body); !checked) co_return platform::fail(checked.error());
  // The body goes back exactly as received, not re-serialized from the parsed JSON.
  co_return answer.body;
}

}  // namespace flasher_ops::tang
