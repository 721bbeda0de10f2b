// Downloading a release image into the image folder: the published SHA-256 first, then the
// image under its final name, continued from the bytes already on disk after a failure (within
// one call by Range requests, across calls through the resume record), hashed while it streams
// in, retried with growing pauses, and reused without a request when it is already verified.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "flasher_ops/flash/flasher_state.hpp"
#include "platform_core/result.hpp"
#include "platform_http/client.hpp"

namespace flasher_ops::download {

inline constexpr std::string_view download_progress_event = "flasher:download-progress";

struct DownloadProgress {
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;  // 0 while the size is not announced
  double percent = 0.0;
  std::uint64_t speed_bps = 0;
  bool operator==(const DownloadProgress&) const = default;
};

nlohmann::ordered_json to_json(const DownloadProgress& progress);

struct DownloadedImage {
  std::string image_path;
  std::string checksum;  // 64 lower-case hex digits
  bool cached = false;
};

nlohmann::ordered_json to_json(const DownloadedImage& image);

struct DownloadStats {
  std::uint64_t retries = 0;
  std::uint64_t restarts = 0;
  std::uint64_t resumed_bytes = 0;
  std::uint64_t download_ms = 0;
};

// The waits of the retry loop. pause(length, cancel) sleeps for `length` in slices, reading the
// flag before each slice and at the end; false when it was set. Tests shorten or record them.
struct DownloadTiming {
  std::chrono::milliseconds pause_unit{1000};
  std::chrono::milliseconds pause_cap{30000};
  std::chrono::milliseconds slice{100};
  std::chrono::milliseconds event_interval{100};
  std::function<bool(std::chrono::milliseconds, const std::atomic<bool>&)> pause;
};

inline constexpr std::uint64_t max_retries = 100;
// A checksum file is one line, or a list of a few; anything longer is not one.
inline constexpr std::size_t checksum_body_limit = 1 << 20;
inline constexpr std::uint64_t max_failures_without_progress = 5;

using ProgressCallback = std::function<void(const DownloadProgress&)>;

// The whole download into `folder`. Blocking: run it on the blocking pool.
platform::Result<DownloadedImage> download_image_file(const std::filesystem::path& folder,
                                                      const std::string& download_url,
                                                      const ProgressCallback& progress,
                                                      const std::string& checksum_url,
                                                      const flash::CancelFlag& cancel, DownloadStats& stats,
                                                      const platform::http::Client& client,
                                                      const DownloadTiming& timing = {});

// True when the file is complete and matches (from its cache record alone when the record and
// the size agree); false when it did not match and was removed with both records.
platform::Result<bool> verify_download_checksum(const std::filesystem::path& path, std::string_view expected);

// What the download_image command hands to telemetry and answers.
struct DownloadRun {
  platform::Result<DownloadedImage> result = platform::fail("not run");
  DownloadStats stats;
  std::uint64_t duration_ms = 0;
  std::string outcome;  // "success", "failed", "cancelled"
  std::uint64_t bytes = 0;
  bool cached = false;
  std::optional<double> mbps;
};

// The download_image command without its window and telemetry: clears both cancel flags,
// finds the image folder, downloads, and classifies the outcome.
asio::awaitable<DownloadRun> download_image(flash::FlasherState state, std::string download_url,
                                            std::string checksum_url, ProgressCallback progress);

}  // namespace flasher_ops::download
