// Fetching the device daemon package for a suite of the maker's apt repository: the suite's
// Packages index, the chosen arm64 package kept in the image cache's "velmorad" folder (reused
// when already there), checked against the index's SHA-256. prepare_velmorad answers the
// outcome the front end shows for an image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include <flasher_core/provision/records.hpp>
#include <flasher_core/velmorad/outcome.hpp>
#include <platform_core/result.hpp>
#include <platform_http/client.hpp>

namespace flasher_ops::velmorad {

inline constexpr std::string_view kRepositoryUrl = "https://packages.velmora.one/velmorad";
// A package body larger than this is refused rather than held in memory.
inline constexpr std::uint64_t kMaxPackageBytes = 256ull << 20;
// The repository's Packages index lists a few versions of one package.
inline constexpr std::size_t velmorad_index_limit = 4 << 20;

// Where a fetch goes; the defaults are the product's (tests point them at loopback).
struct FetchContext {
  std::string repository_url = std::string(kRepositoryUrl);
  std::shared_ptr<platform::http::Client> client;  // empty: the shared client
  std::optional<std::filesystem::path> package_dir;  // empty: <cache>/velmorad
  std::uint64_t max_package_bytes = kMaxPackageBytes;
};

// The VelmoradUpdate for the helper, or the message that names the failed step.
platform::Result<flasher_core::provision::VelmoradUpdate> fetch_velmorad_package(std::string_view suite,
                                                                                  const FetchContext& context = {});

// builtIn for an image that takes no package, added with the label, or skipped with the reason.
flasher_core::velmorad::VelmoradOutcome prepare_velmorad(std::string_view image, const FetchContext& context = {});

// The same on the blocking pool, for the command task and the flash job.
asio::awaitable<flasher_core::velmorad::VelmoradOutcome> prepare_velmorad_async(std::string image,
                                                                                FetchContext context = {});
asio::awaitable<platform::Result<flasher_core::provision::VelmoradUpdate>> fetch_velmorad_package_async(
    std::string suite, FetchContext context = {});

// The host of a URL ("packages.velmora.one"), as the messages name the repository.
std::string url_host(std::string_view url);

}  // namespace flasher_ops::velmorad
