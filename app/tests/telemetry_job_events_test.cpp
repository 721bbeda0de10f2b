// Flash and download events: key order, optional keys, phase durations and float text.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "telemetry/job_events.hpp"

namespace velmora_flasher::telemetry {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Fixed inputs are turned into phase durations, speeds and JSON lines, and the results are
// compared as exact values or exact text. Time points are made by hand from a zero clock, so no
// test waits. The later tests build events by filling a shared head and then the event's own
// fields, and the last one also tracks events through a context to see the line reach the log.
TEST(JobEvents, PhaseDurations) {
  const Clock::time_point t{};
  // "write" is entered twice; its time runs from the first entry to the next different phase, 0 s
  // to 5 s. The last phase has no successor and runs to the end: 12.345 - 9 = 3.345 s.
  const std::vector<PhaseEntry> log = {
      {"write", t}, {"write", t + 1s}, {"verify", t + 5s}, {"customize", t + 9s}};
  const auto end = t + 12s + 345ms;
  EXPECT_EQ(phase_duration_ms(log, "write", end), 5000u);
  EXPECT_EQ(phase_duration_ms(log, "verify", end), 4000u);
  EXPECT_EQ(phase_duration_ms(log, "customize", end), 3345u);
  // A phase that was not entered has no duration at all, which differs from one that took 0 ms.
  EXPECT_EQ(phase_duration_ms(log, "decompress", end), std::nullopt);
  // An end before the start gives 0 instead of wrapping round to a huge unsigned number.
  EXPECT_EQ(phase_duration_ms({{"write", t + 2s}}, "write", t + 1s), 0u);
  EXPECT_EQ(phase_duration_ms({{"write", t}, {"verify", t}}, "write", end), 0u);
}

TEST(JobEvents, FailedAtAndSpeed) {
  const Clock::time_point t{};
  // The last phase entered names the failure. Only with an empty log do the other arguments
  // decide: a present number gives "launch", otherwise the flag picks "decompress" or "prepare".
  EXPECT_EQ(flash_failed_at({{"write", t}, {"verify", t}}, 10, true), "verify");
  EXPECT_EQ(flash_failed_at({}, 10, true), "launch");
  EXPECT_EQ(flash_failed_at({}, std::nullopt, true), "decompress");
  EXPECT_EQ(flash_failed_at({}, std::nullopt, false), "prepare");
  // No speed can be given for zero time, so the division is avoided and the value stays empty.
  EXPECT_EQ(megabytes_per_second(1000, 0), std::nullopt);
  // Megabytes are decimal: 250000000 bytes are 250 MB, and over 5 s that is 50 MB/s.
  EXPECT_DOUBLE_EQ(*megabytes_per_second(250000000, 5000), 50.0);
  // Whole numbers keep their ".0"; others get the shortest digits that read back as the same
  // double.
  EXPECT_EQ(format_float(50.0), "50.0");
  EXPECT_EQ(format_float(0.0), "0.0");
  EXPECT_EQ(format_float(0.1), "0.1");
  EXPECT_EQ(format_float(1.0 / 3.0), "0.3333333333333333");
  EXPECT_EQ(format_float(12.345), "12.345");
}

TEST(JobEvents, FlashLineKeepsItsKeyOrder) {
  FlashEvent ok;
  ok.head = new_telemetry_event("flash", "job-1", "0.4.0", "success", 91234, std::nullopt);
  ok.wifi = true;
  ok.remote = "headscale";
  ok.ssh = "key";
  ok.init_format = "cloud-init";
  ok.image_bytes = 4000000000;
  ok.compressed = true;
  ok.verified = true;
  ok.decompress_ms = 1200;
  ok.write_ms = 80000;
  // A zero that has been set is still written, whereas an unset optional leaves its key out.
  ok.verify_ms = 0;
  ok.customize_ms = 20;
  // 4000 MB in 80 s gives the 50.0 expected at the end of the line.
  ok.write_mbps = *megabytes_per_second(ok.image_bytes, *ok.write_ms);
  // Compared as text, because comparing parsed objects would not notice a changed key order.
  EXPECT_EQ(flash_event_line(ok),
            R"({"event":"flash","job_id":"job-1","app_version":"0.4.0","os":"linux","arch":"x86_64",)"
            R"("outcome":"success","duration_ms":91234,"wifi":true,"hostname":false,"remote":"headscale",)"
            R"("ssh":"key","encryption":false,"init_format":"cloud-init","image_bytes":4000000000,)"
            R"("compressed":true,"verified":true,"decompress_ms":1200,"write_ms":80000,"verify_ms":0,)"
            R"("customize_ms":20,"write_mbps":50.0})");

  FlashEvent failed;
  // The error text, when present, follows duration_ms, and its dash stays plain UTF-8. Fields that
  // are not optional appear even when untouched, such as "hostname":false, while the unset
  // durations and the speed are absent.
  failed.head = new_telemetry_event("flash", "job-2", "0.4.0", "cancelled", 0, "Cancelled — by you");
  failed.remote = "off";
  failed.ssh = "image-default";
  failed.init_format = "first-run";
  failed.failed_at = "decompress";
  failed.diag = std::vector<std::string>{"line one", "line \"two\""};
  EXPECT_EQ(flash_event_line(failed),
            R"({"event":"flash","job_id":"job-2","app_version":"0.4.0","os":"linux","arch":"x86_64",)"
            R"("outcome":"cancelled","duration_ms":0,"error":"Cancelled — by you","wifi":false,)"
            R"("hostname":false,"remote":"off","ssh":"image-default","encryption":false,)"
            R"("init_format":"first-run","image_bytes":0,"compressed":false,"verified":false,)"
            R"("failed_at":"decompress","diag":["line one","line \"two\""]})");
}

TEST(JobEvents, DownloadLineAndTracking) {
  // A cached download has no speed, so "mbps" is missing here; the fetched one below has it
  // between "cached" and "retries".
  DownloadEvent cached;
  cached.head = new_telemetry_event("download", "d1", "0.4.0", "success", 5, std::nullopt);
  cached.bytes = 123;
  cached.cached = true;
  EXPECT_EQ(download_event_line(cached),
            R"({"event":"download","job_id":"d1","app_version":"0.4.0","os":"linux","arch":"x86_64",)"
            R"("outcome":"success","duration_ms":5,"bytes":123,"cached":true,"retries":0,"restarts":0,)"
            R"("resumed_bytes":0})");

  DownloadEvent fetched = cached;
  fetched.cached = false;
  fetched.mbps = 0.5;
  fetched.retries = 2;
  fetched.restarts = 1;
  fetched.resumed_bytes = 99;
  EXPECT_NE(download_event_line(fetched).find(R"("cached":false,"mbps":0.5,"retries":2,"restarts":1,)"
                                              R"("resumed_bytes":99})"),
            std::string::npos);

  std::string pattern = (fs::temp_directory_path() / "velmora-jobs-XXXXXX").string();
  const fs::path root = mkdtemp(pattern.data());
  int senders = 0;
  TelemetryContext context{[root]() -> platform::Result<fs::path> { return root; }, "0.4.0",
                           [&] { ++senders; }};
  track_download_event(context, cached);
  std::ifstream in(root / "logs/events.jsonl");
  std::stringstream text;
  text << in.rdbuf();
  // The log holds the same text as download_event_line plus one newline, and the logs folder was
  // created on the way.
  EXPECT_EQ(text.str(), download_event_line(cached) + "\n");
  EXPECT_EQ(senders, 1);

  // A log directory that can't be created: nothing written, no sender.
  std::ofstream(root / "blocker") << "x";
  TelemetryContext blocked{[root]() -> platform::Result<fs::path> { return root / "blocker"; }, "0.4.0",
                           [&] { ++senders; }};
  track_flash_event(blocked, FlashEvent{});
  EXPECT_EQ(senders, 1);
  fs::remove_all(root);
}

}  // namespace
}  // namespace velmora_flasher::telemetry
