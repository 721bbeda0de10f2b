// Release indexes: reading them strictly, fetching them over the shared HTTP client, and the
// walk over the channels.
#include "flasher_ops/releases/releases.hpp"

#include <fmt/format.h>

#include "flasher_ops/blocking_pool/run_blocking.hpp"
#include "flasher_ops/http_clients/http_clients.hpp"
#include "platform_json/read.hpp"

#ifndef VELMORA_RELEASE_HOST_STABLE
// Each of the three hosts can be set by the build separately. They reach the code only through
// default_endpoints, so a caller that passes its own ReleaseEndpoints bypasses them.
#define VELMORA_RELEASE_HOST_STABLE "downloads.velmora.cloud"
#endif
#ifndef VELMORA_RELEASE_HOST_STAGING
#define VELMORA_RELEASE_HOST_STAGING "downloads.stage.velmora.cloud"
#endif
#ifndef VELMORA_RELEASE_HOST_DEVELOPMENT
#define VELMORA_RELEASE_HOST_DEVELOPMENT "downloads.dev.velmora.cloud"
#endif

namespace flasher_ops::releases {
namespace {

namespace json = platform::json;

// The fields are read straight into the local image, which is returned only if the whole record
// was accepted; a partly filled one never leaves the function.
json::Read<ImageInfo> read_image(const json::Value& value) {
  ImageInfo image;
  if (auto r = json::read_record(value, "ImageInfo",
                                 {json::required("filename", image.filename),
                                  json::required("extension", image.extension),
                                  json::required("size", image.size),
                                  json::optional("uncompressed_size", image.uncompressed_size),
                                  json::required("download_url", image.download_url),
                                  json::required("checksum_url", image.checksum_url)});
      !r) {
    return std::unexpected(r.error());
  }
  return image;
}

// The nested image goes through read_image, so an error inside it rejects the release too.
json::Read<Release> read_release(const json::Value& value) {
  Release release;
  if (auto r = json::read_record(value, "Release",
                                 {json::required("version", release.version),
                                  json::required("prerelease", release.prerelease),
                                  json::required("created_at", release.created_at),
                                  json::required("image", release.image, read_image)});
      !r) {
    return std::unexpected(r.error());
  }
  return release;
}

// One bad release fails the whole response; the list is not filtered down to the readable entries.
json::Read<ReleasesResponse> read_response(const json::Value& value) {
  ReleasesResponse response;
  auto releases = [](const json::Value& v) { return json::read_list<Release>(v, read_release); };
  if (auto r = json::read_record(value, "ReleasesResponse",
                                 {json::required("releases", response.releases, releases),
                                  json::defaulted("min_card_bytes", response.min_card_bytes)});
      !r) {
    return std::unexpected(r.error());
  }
  return response;
}

}  // namespace

// The ordered JSON type keeps members in insertion order, so the order of the assignments here is
// the order in the output.
nlohmann::ordered_json to_json(const ReleasesResponse& response) {
  nlohmann::ordered_json json;
  auto list = nlohmann::ordered_json::array();
  for (const auto& release : response.releases) {
    nlohmann::ordered_json image;
    image["filename"] = release.image.filename;
    image["extension"] = release.image.extension;
    image["size"] = release.image.size;
    // An unknown size is written as an explicit null, so the key is present in each image.
    if (release.image.uncompressed_size) {
      image["uncompressed_size"] = *release.image.uncompressed_size;
    } else {
      image["uncompressed_size"] = nullptr;
    }
    image["download_url"] = release.image.download_url;
    image["checksum_url"] = release.image.checksum_url;
    nlohmann::ordered_json row;
    row["version"] = release.version;
    row["prerelease"] = release.prerelease;
    row["created_at"] = release.created_at;
    row["image"] = std::move(image);
    list.push_back(std::move(row));
  }
  json["releases"] = std::move(list);
  json["min_card_bytes"] = response.min_card_bytes;
  return json;
}

// Repeated keys survive parsing here instead of being rejected by the parser, which leaves them to
// the record readers.
platform::Result<ReleasesResponse> parse_releases(std::string_view text) {
  return json::read_text(text, read_response, {.duplicates = json::DuplicateKeys::Keep});
}

// The null client at the end makes fetch_releases use the process-wide one.
ReleaseEndpoints default_endpoints() {
  return {VELMORA_RELEASE_HOST_STABLE, VELMORA_RELEASE_HOST_STAGING, VELMORA_RELEASE_HOST_DEVELOPMENT,
          "https", nullptr};
}

// Names match exactly, case included; "Stable" is an unknown channel. The error lists the accepted
// names.
platform::Result<std::string> download_host_for(std::string_view channel, const ReleaseEndpoints& endpoints) {
  if (channel == "stable") return endpoints.stable_host;
  if (channel == "staging") return endpoints.staging_host;
  if (channel == "development") return endpoints.development_host;
  return platform::fail(fmt::format("Unknown channel: {} (expected stable|development|staging)", channel));
}

// Resolves the host, sends the request on the blocking pool and parses the answer, with a distinct
// error text for each way to fail. An empty release list is a success here; list_releases decides
// what it means.
asio::awaitable<platform::Result<ReleasesResponse>> fetch_releases(std::string channel, devices::Board board,
                                                                   ReleaseEndpoints endpoints) {
  auto host = download_host_for(channel, endpoints);
  // An unknown channel ends here, before a client is obtained or a request is sent.
  if (!host) co_return platform::fail(host.error());
  auto client = endpoints.client;
  // A client supplied with the endpoints takes precedence, and the shared one is then not even
  // created.
  if (!client) {
    auto shared = http_clients::shared_http_client();
    if (!shared) co_return platform::fail("Failed to fetch releases", shared.error());
    client = *shared;
  }
  platform::http::Request request{.url = fmt::format("{}://{}/{}/releases.json", endpoints.scheme, *host,
                                                     board.image_key),
                                  .max_body_bytes = release_list_body_limit};
  // The lambda copies the client pointer and the request, so the pool thread does not depend on
  // this coroutine's locals.
  std::function<platform::http::Outcome<platform::http::Response>()> exchange = [client, request] {
    return client->send(request);
  };
  auto response = co_await blocking_pool::run_blocking(std::move(exchange));
  if (!response) {
    // A failure while the body was being read is reported as a parse failure; one at another stage
    // counts as a fetch failure.
    if (response.error().stage == platform::http::Stage::Body) {
      co_return platform::fail("Failed to parse releases", response.error().message);
    }
    co_return platform::fail("Failed to fetch releases", response.error().message);
  }
  // A non-success answer is turned away before parsing, so an error page shows up as its HTTP
  // status and not as malformed JSON.
  if (!response->success()) co_return platform::fail("HTTP " + platform::http::status_text(response->status));
  auto parsed = parse_releases(response->body);
  if (!parsed) co_return platform::fail("Failed to parse releases", parsed.error());
  // Overwrites whatever the index carried, so fetched responses all report the same figure;
  // parse_releases on its own keeps the value from the text.
  parsed->min_card_bytes = answered_min_card_bytes;
  co_return std::move(*parsed);
}

// With a channel given, asks that one alone; without one, tries the channels of channel_walk in
// order and returns the first that has releases.
asio::awaitable<platform::Result<ReleasesResponse>> list_releases(std::optional<std::string> channel,
                                                                  std::optional<std::string> board,
                                                                  ReleaseEndpoints endpoints) {
  std::optional<std::string_view> id;
  // The view points into board, a parameter kept in the coroutine frame, so it stays valid for the
  // lookup.
  if (board) id = *board;
  auto row = devices::find_board(id);
  if (!row) co_return platform::fail(row.error());
  // Arguments are named locals: g++ 12 mishandles temporaries inside co_await expressions.
  const devices::Board found = *row;
  // No fallback for a named channel: its error, or its empty list, is returned as it is.
  if (channel) {
    std::string only = *channel;
    co_return co_await fetch_releases(std::move(only), found, endpoints);
  }
  std::string note;
  for (auto walk : channel_walk) {
    std::string name(walk);
    auto fetched = co_await fetch_releases(std::move(name), found, endpoints);
    // An empty list does not end the walk, and neither does a failed fetch.
    if (fetched && !fetched->releases.empty()) co_return std::move(*fetched);
    // Replaced on each turn, so the final message explains only the last channel tried: if the
    // first fails and the last is empty, it ends with the last one's "empty".
    note = fetched ? fmt::format("{}: empty", walk) : fmt::format("{}: {}", walk, fetched.error());
  }
  co_return platform::fail(fmt::format("No releases available on any channel ({})", note));
}

}  // namespace flasher_ops::releases
