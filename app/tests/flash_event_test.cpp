// The "flash" telemetry event made from a finished flash job: outcome, phase durations, the
// phase a failure stopped in, diagnostics only on failure, and one line in events.jsonl.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "flasher/flash_event.hpp"

namespace velmora_flasher::flasher {
namespace {

using flasher_ops::flash::FlashJobRecord;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// A fixed start instead of a clock reading, so that the durations below come out exact. Marks and
// finish times are whole seconds counted from it.
const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(2);

// Builds a finished job around the given result. A mark is a phase name and the second after t0 at
// which that phase began. The timing values are fixed here; a test that needs others changes them
// on the returned record.
FlashJobRecord record(platform::Result<flasher_core::velmorad::VelmoradOutcome> result,
                      std::vector<std::pair<std::string, int>> marks, std::vector<std::string> diag = {}) {
  FlashJobRecord r;
  r.job_id = "job-42";
  r.started = t0;
  r.result = std::move(result);
  for (auto& [name, at] : marks) r.log.marks.push_back({name, t0 + seconds(at)});
  r.log.diag = std::move(diag);
  r.summary = {"tailscale", "key", "first-run", true, true, false};
  r.timing.image_bytes = 3'000'000'000;
  r.timing.compressed = true;
  r.timing.decompress_ms = 12'000;
  return r;
}

TEST(FlashEventTest, SuccessCarriesPhaseDurationsAndRate) {
  // A phase lasts until the next mark, and the last one until the finish time: write 0 to 30,
  // verify 30 to 40, customize 50 to 60. The second write, 40 to 50, must stay out of write_ms,
  // which would otherwise be 40'000 and pull the rate down to 75.
  auto r = record(flasher_core::velmorad::VelmoradOutcome::built_in(),
                  {{"device", 0}, {"write", 0}, {"verify", 30}, {"write", 40}, {"customize", 50}},
                  {"+1ms opening device /dev/sdb"});
  auto event = flash_event(r, "0.1.0", t0 + seconds(60));
  EXPECT_EQ(event.head.outcome, "success");
  EXPECT_EQ(event.head.duration_ms, 60'000u);
  EXPECT_FALSE(event.head.error.has_value());
  EXPECT_EQ(event.write_ms, 30'000u);
  EXPECT_EQ(event.verify_ms, 10'000u);
  EXPECT_EQ(event.customize_ms, 10'000u);
  ASSERT_TRUE(event.write_mbps.has_value());
  EXPECT_DOUBLE_EQ(*event.write_mbps, 100.0);  // 3000 MB in 30 s
  EXPECT_TRUE(event.verified);
  EXPECT_FALSE(event.failed_at.has_value());
  EXPECT_FALSE(event.diag.has_value()) << "diagnostics only travel with a failure";
  EXPECT_EQ(event.decompress_ms, 12'000u);
  EXPECT_EQ(event.remote, "tailscale");
  EXPECT_EQ(event.ssh, "key");
}

TEST(FlashEventTest, FailuresNameTheirOutcomeAndWhereTheyStopped) {
  struct Case {
    std::string name;
    bool cancelled;
    std::vector<std::pair<std::string, int>> marks;
    std::optional<std::uint64_t> decompress_ms;
    std::string outcome;
    std::string failed_at;
  };
  // With marks, the last one names the phase that failed. Without marks, decompress_ms decides: no
  // value means decompression had not finished, while a value such as 5 means it had, so the job
  // stopped at "launch".
  const std::vector<Case> cases = {
      {"write failed", false, {{"device", 0}, {"write", 1}}, 5, "failed", "write"},
      {"cancelled while decompressing", true, {}, std::nullopt, "cancelled", "decompress"},
      {"helper refused after decompressing", false, {}, 5, "failed", "launch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The error text is the same in all cases, so the outcome has to come from the cancelled flag:
    // "write failed" also carries "Flash cancelled" and is still expected to be "failed".
    auto r = record(platform::fail("Flash cancelled"), c.marks, {"+3ms image ready"});
    r.cancelled = c.cancelled;
    r.timing.decompress_ms = c.decompress_ms;
    auto event = flash_event(r, "0.1.0", t0 + seconds(9));
    EXPECT_EQ(event.head.outcome, c.outcome);
    EXPECT_EQ(event.head.error, "Flash cancelled");
    EXPECT_EQ(event.failed_at, c.failed_at);
    EXPECT_EQ(event.diag, std::vector<std::string>{"+3ms image ready"});
    EXPECT_FALSE(event.verified);
  }
}

TEST(FlashEventTest, TrackingAppendsOneFlashLineToTheEventLog) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("flash-event-{}", ::getpid());
  // Events are appended, so a directory left by an earlier process with the same id would add
  // lines and break the count of one.
  std::filesystem::remove_all(dir);
  int sender_runs = 0;
  // A counter takes the sender's place, which shows that one tracked event starts it once.
  telemetry::TelemetryContext context{
      .data_dir = [dir]() -> platform::Result<std::filesystem::path> { return dir; },
      .app_version = "0.1.0",
      .start_sender = [&sender_runs] { ++sender_runs; }};
  // Write lasts from 0 to the verify mark at 2, hence the 2000 ms in the log line.
  auto r = record(flasher_core::velmorad::VelmoradOutcome::built_in(), {{"write", 0}, {"verify", 2}});
  telemetry::track_flash_event(context, flash_event(r, context.app_version, t0 + seconds(4)));
  std::ifstream in(dir / "logs" / "events.jsonl");
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "flash");
  EXPECT_EQ(lines[0]["job_id"], "job-42");
  EXPECT_EQ(lines[0]["outcome"], "success");
  EXPECT_EQ(lines[0]["write_ms"], 2000);
  EXPECT_EQ(sender_runs, 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora_flasher::flasher
