// The reader of the helper's progress file.
#include "flasher_ops/flash/progress_reader.hpp"

#include <fstream>
#include <iterator>
#include <limits>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform_utf8/utf8.hpp"

namespace flasher_ops::flash {
namespace {

using Clock = std::chrono::steady_clock;

// Only a non-negative integer written without fraction or exponent counts.
std::uint64_t count_of(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

std::optional<FlashPhase> phase_of_stage(std::string_view stage) {
  if (stage == "write") return FlashPhase::Writing;
  if (stage == "verify") return FlashPhase::Verifying;
  if (stage == "customize") return FlashPhase::Customizing;
  return std::nullopt;
}

std::string_view trim_ws(std::string_view s) { return platform::utf8::trim_white_space(s); }

}  // namespace

std::uint64_t transfer_rate(RateTracker& tracker, FlashPhase phase, std::uint64_t bytes,
                            Clock::time_point now) {
  // The first call, a change of phase or a count that went back starts a new sample, because a
  // difference across any of these would not be a speed.
  if (!tracker.stage || *tracker.stage != phase || bytes < tracker.sampled_bytes) {
    tracker = RateTracker{phase, now, bytes, 0};
    return 0;
  }
  // Samples lie at least a second apart; earlier calls repeat the last rate and leave the sample
  // alone. From 0 bytes at 0 s, a call at 0.5 s still returns 0, and 10,000,000 bytes at 2 s give
  // 5,000,000 per second.
  if (now < tracker.sampled_at || now - tracker.sampled_at < std::chrono::seconds(1)) return tracker.rate;
  double seconds = std::chrono::duration<double>(now - tracker.sampled_at).count();
  double quotient = static_cast<double>(bytes - tracker.sampled_bytes) / seconds;
  // As a double this maximum rounds up to 2^64, so the >= below catches every quotient too large
  // for the cast, which would be undefined behaviour.
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  tracker.rate = quotient >= kMax ? std::numeric_limits<std::uint64_t>::max()
                                  : static_cast<std::uint64_t>(quotient);
  tracker.sampled_at = now;
  tracker.sampled_bytes = bytes;
  return tracker.rate;
}

void handle_progress_line(std::string_view line, const ProgressSink& sink, RateTracker& tracker,
                          Clock::time_point now) {
  line = trim_ws(line);
  if (line.empty()) return;
  // With exceptions off, malformed text comes back as a discarded value and the line is skipped.
  auto value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return;
  if (auto diag = value.find("diag"); diag != value.end() && diag->is_string()) {
    sink.emit(DiagEvent{diag->get<std::string>()});
    return;
  }
  auto stage_it = value.find("stage");
  if (stage_it == value.end() || !stage_it->is_string()) return;
  const std::string stage = stage_it->get<std::string>();
  auto phase = phase_of_stage(stage);
  // "device" is the one stage that is logged without having a FlashPhase: it yields a phase event
  // but no progress payload. Other unknown stages are ignored.
  if (!phase && stage != "device") return;
  // Sent for every accepted stage line, however often the stage repeats; PhaseLog::mark drops the
  // consecutive duplicates.
  sink.emit(PhaseEvent{stage});
  if (!phase) return;
  const std::uint64_t done = count_of(value, "done");
  const std::uint64_t total = count_of(value, "total");
  FlashProgressPayload payload;
  payload.phase = *phase;
  payload.bytes_processed = done;
  payload.total_bytes = total;
  // A missing or zero total gives 0 percent instead of a division by zero; 50 of 200 gives 25.
  payload.percent = total != 0 ? static_cast<double>(done) / static_cast<double>(total) * 100.0 : 0.0;
  payload.speed_bps = transfer_rate(tracker, *phase, done, now);
  sink.emit(payload);
}

// Opens the file anew on each pass and resumes at consumed_, so a file that does not exist yet
// only means nothing to read this time.
void ProgressFileReader::pass(bool final) {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  in.seekg(0, std::ios::end);
  // tellg answers -1 on failure; clamped to 0, it ends the pass at the next check instead of
  // turning into a huge unsigned size.
  const auto end = static_cast<std::uint64_t>(std::max<std::streamoff>(0, in.tellg()));
  if (end <= consumed_) return;
  in.seekg(static_cast<std::streamoff>(consumed_));
  std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  // A line without its line feed may still be growing; it waits for a later pass, except in
  // the last one, when the helper has exited and nothing more will come.
  std::size_t usable = final ? tail.size() : tail.rfind('\n') + 1;
  if (!final && tail.rfind('\n') == std::string::npos) usable = 0;
  if (usable == 0) return;
  // Counts raw bytes, before the replacement below can change the length, because consumed_ is a
  // file offset. For {"a":1} plus a line feed and the start of another line, it grows by 8 and the
  // rest is read again later.
  consumed_ += usable;
  // Outside the final pass the cut falls just after a line feed, which never occurs inside a
  // multi-byte UTF-8 character, so no character is split between passes.
  const std::string text = platform::utf8::replace_invalid_sequences(std::string_view(tail).substr(0, usable));
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t stop = nl == std::string::npos ? text.size() : nl;
    handle_progress_line(std::string_view(text).substr(start, stop - start), *sink_, tracker_);
    start = stop + 1;
  }
}

asio::awaitable<void> read_flash_progress(std::filesystem::path path, SharedSink sink,
                                          std::shared_ptr<std::atomic<bool>> stop,
                                          std::chrono::milliseconds poll) {
  ProgressFileReader reader(std::move(path), std::move(sink));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (stop->load()) break;
    reader.pass(false);
    // Checked again because stop may be set during the pass; without this the final pass would
    // come a whole poll interval later.
    if (stop->load()) break;
    timer.expires_after(poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Picks up what was written after the last regular pass, including a last line without a line
  // feed, so stop must be set only when the writer has finished.
  reader.pass(true);
}

}  // namespace flasher_ops::flash
