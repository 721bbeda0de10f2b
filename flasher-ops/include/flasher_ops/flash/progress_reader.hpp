// Turns the helper's progress file into the job's progress events while the helper runs:
// phase marks, diagnostic lines, and progress with a transfer rate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "flasher_ops/flash/progress.hpp"

namespace flasher_ops::flash {

inline constexpr std::chrono::milliseconds progress_poll_interval{100};

// State of transfer_rate: the last sample of one phase.
struct RateTracker {
  std::optional<FlashPhase> stage;
  std::chrono::steady_clock::time_point sampled_at{};
  std::uint64_t sampled_bytes = 0;
  std::uint64_t rate = 0;
};

// Bytes per second, recomputed at most once a second over the interval since the last
// recomputation; 0 for the first second of a phase and after the count goes backwards.
std::uint64_t transfer_rate(RateTracker& tracker, FlashPhase phase, std::uint64_t bytes,
                            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The events of one progress line, sent to the sink.
void handle_progress_line(std::string_view line, const ProgressSink& sink, RateTracker& tracker,
                          std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Reads a growing progress file in passes. Only complete lines are consumed, so a line the
// helper is still writing is read whole in a later pass; the final pass also takes a last line
// without its line feed.
class ProgressFileReader {
 public:
  ProgressFileReader(std::filesystem::path path, SharedSink sink)
      : path_(std::move(path)), sink_(std::move(sink)) {}
  void pass(bool final);

 private:
  std::filesystem::path path_;
  SharedSink sink_;
  std::uint64_t consumed_ = 0;
  RateTracker tracker_;
};

// Passes every `poll` until `stop` is set; then one more pass, so that nothing the helper
// wrote before it exited is missed.
asio::awaitable<void> read_flash_progress(std::filesystem::path path, SharedSink sink,
                                          std::shared_ptr<std::atomic<bool>> stop,
                                          std::chrono::milliseconds poll = progress_poll_interval);

}  // namespace flasher_ops::flash
