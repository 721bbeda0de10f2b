// The release lists the maker publishes per board and channel: the strict reader of a release
// index, the channel's download host, and list_releases with its walk stable -> staging ->
// development.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "flasher_ops/devices/boards.hpp"
#include "platform_core/result.hpp"
#include "platform_http/client.hpp"

namespace flasher_ops::releases {

// What every answer carries as the smallest card, whatever the index says (3.5 GB).
inline constexpr std::uint64_t answered_min_card_bytes = 3'500'000'000;
// A board's release list is a few kilobytes; a longer answer is refused, not collected.
inline constexpr std::size_t release_list_body_limit = 4 << 20;

struct ImageInfo {
  std::string filename;
  std::string extension;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> uncompressed_size;
  std::string download_url;
  std::string checksum_url;
  bool operator==(const ImageInfo&) const = default;
};

struct Release {
  std::string version;
  bool prerelease = false;
  std::string created_at;
  ImageInfo image;
  bool operator==(const Release&) const = default;
};

struct ReleasesResponse {
  std::vector<Release> releases;
  std::uint64_t min_card_bytes = 0;
  bool operator==(const ReleasesResponse&) const = default;
};

// Keys in the documented order; uncompressed_size is always written (null when unknown).
nlohmann::ordered_json to_json(const ReleasesResponse& response);

// The strict reader: required keys, exact types, no listed key twice, nothing after the
// value. Unknown keys are skipped. The error is the reader's text.
platform::Result<ReleasesResponse> parse_releases(std::string_view text);

inline constexpr std::array<std::string_view, 3> channel_walk = {"stable", "staging", "development"};

// Where the release indexes are read. The hosts are build settings; tests point the whole
// thing at a loopback server.
struct ReleaseEndpoints {
  std::string stable_host;
  std::string staging_host;
  std::string development_host;
  // "{scheme}://{host}/{image key}/releases.json" with https in the application.
  std::string scheme = "https";
  // The shared HTTP client when null.
  std::shared_ptr<platform::http::Client> client;
};

// The built-in endpoints (VELMORA_RELEASE_HOST_STABLE/_STAGING/_DEVELOPMENT at build time).
ReleaseEndpoints default_endpoints();

// "Unknown channel: {} (expected stable|development|staging)" for any other channel.
platform::Result<std::string> download_host_for(std::string_view channel,
                                                const ReleaseEndpoints& endpoints = default_endpoints());

// One channel's index for one board.
asio::awaitable<platform::Result<ReleasesResponse>> fetch_releases(
    std::string channel, devices::Board board, ReleaseEndpoints endpoints = default_endpoints());

// The list_releases command.
asio::awaitable<platform::Result<ReleasesResponse>> list_releases(
    std::optional<std::string> channel, std::optional<std::string> board,
    ReleaseEndpoints endpoints = default_endpoints());

}  // namespace flasher_ops::releases
