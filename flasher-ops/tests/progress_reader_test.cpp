// The reader of the helper's progress file: which events each line gives, the transfer rate,
// and that no complete line is lost or read half-written.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "flasher_ops/flash/progress_reader.hpp"

namespace flasher_ops::flash {
namespace {

using Clock = std::chrono::steady_clock;

// Everything a sink received, as short texts: "phase:write", "diag:...",
// "progress:writing 10/40 25% 0".
struct Recorder {
  // Shared, so that the sink's callback can hold the list by itself and does not depend on the
  // address or lifetime of this Recorder.
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<PhaseLog> log = std::make_shared<PhaseLog>();
  std::shared_ptr<ProgressSink> sink;

  Recorder() {
    auto seen_ptr = seen;
    sink = std::make_shared<ProgressSink>(
        [seen_ptr](std::string_view, const nlohmann::ordered_json& p) {
          // The percentage is written as its JSON text, which shows that it is a fractional
          // number: 10 of 40 appears as 25.0.
          seen_ptr->push_back(fmt::format("progress:{} {}/{} {} {}", p["phase"].get<std::string>(),
                                          p["bytes_processed"].get<std::uint64_t>(),
                                          p["total_bytes"].get<std::uint64_t>(), p["percent"].dump(),
                                          p["speed_bps"].get<std::uint64_t>()));
        },
        log);
  }
  std::vector<std::string> marks() const {
    std::vector<std::string> out;
    // Kept in a variable because the loop walks over a member of what it points to; a temporary
    // could be gone before the loop starts.
    auto contents = log->read();
    for (const auto& m : contents->marks) out.push_back(m.name);
    return out;
  }
  std::vector<std::string> diag() const { return log->read()->diag; }
};

struct LineCase {
  std::string line;
  std::vector<std::string> progress;
  std::vector<std::string> marks;
  std::vector<std::string> diag;
};

TEST(ProgressReaderTest, EachLineGivesItsEvents) {
  // A negative or fractional count is read as 0, and a total of 0 gives 0.0 percent instead of a
  // division. More than the total is not capped: 50 of 40 is 125.0. A diag member takes precedence
  // over a stage in the same line. The device stage leaves a mark but reports no progress, and
  // lines that are not usable objects give nothing.
  const std::vector<LineCase> cases = {
      {R"({"stage":"write","done":10,"total":40})", {"progress:writing 10/40 25.0 0"}, {"write"}, {}},
      {R"({"stage":"verify","done":-5,"total":40})", {"progress:verifying 0/40 0.0 0"}, {"verify"}, {}},
      {R"({"stage":"verify","done":2.5,"total":1e3})", {"progress:verifying 0/0 0.0 0"}, {"verify"}, {}},
      {R"({"stage":"customize","done":100,"total":0})", {"progress:customizing 100/0 0.0 0"}, {"customize"}, {}},
      {R"({"stage":"write","done":50,"total":40})", {"progress:writing 50/40 125.0 0"}, {"write"}, {}},
      {R"({"diag":"+5ms image ready","stage":"write","done":1,"total":2})", {}, {}, {"+5ms image ready"}},
      {R"({"stage":"device","done":0,"total":0})", {}, {"device"}, {}},
      {R"({"stage":"done"})", {}, {}, {}},
      {R"({"error":"Failed to open /dev/sdb: Permission denied"})", {}, {}, {}},
      {R"({"velmorad":"builtIn"})", {}, {}, {}},
      {R"(  {"stage":"write","done":1,"total":4}  )", {"progress:writing 1/4 25.0 0"}, {"write"}, {}},
      {"[1,2]", {}, {}, {}},
      {"{\"stage\":\"write\",", {}, {}, {}},
      {R"({"stage":7,"done":1})", {}, {}, {}},
      {"", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A new recorder and tracker for each line keep events apart; with no earlier sample the rate
    // is 0 in every case.
    Recorder r;
    RateTracker tracker;
    handle_progress_line(c.line, *r.sink, tracker);
    EXPECT_EQ(*r.seen, c.progress);
    EXPECT_EQ(r.marks(), c.marks);
    EXPECT_EQ(r.diag(), c.diag);
  }
}

TEST(ProgressReaderTest, RateIsRecomputedAtMostOnceASecondAndResetsOnANewPhase) {
  RateTracker t;
  // Starts away from the clock's zero, so no sample can coincide with a default time point.
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  using std::chrono::milliseconds;
  // The first sample is only a starting point, as there is nothing to measure against. The one at
  // 500 ms is too early and leaves that starting point at 1000 bytes.
  EXPECT_EQ(transfer_rate(t, FlashPhase::Writing, 1000, t0), 0u);
  EXPECT_EQ(transfer_rate(t, FlashPhase::Writing, 6000, t0 + milliseconds(500)), 0u);
  EXPECT_EQ(transfer_rate(t, FlashPhase::Writing, 13000, t0 + milliseconds(1200)), 10000u);  // 12000 / 1.2
  EXPECT_EQ(transfer_rate(t, FlashPhase::Writing, 14000, t0 + milliseconds(1900)), 10000u) << "kept within a second";
  // Measured from the last recomputation, 13000 bytes at 1200 ms, and not from the sample at 1900
  // ms: 4000 bytes in exactly one second, which is already long enough.
  EXPECT_EQ(transfer_rate(t, FlashPhase::Writing, 17000, t0 + milliseconds(2200)), 4000u);
  EXPECT_EQ(transfer_rate(t, FlashPhase::Writing, 100, t0 + milliseconds(4000)), 0u) << "count went back";
  EXPECT_EQ(transfer_rate(t, FlashPhase::Verifying, 5000, t0 + milliseconds(6000)), 0u) << "new phase";
  EXPECT_EQ(transfer_rate(t, FlashPhase::Verifying, 5000, t0 + milliseconds(5000)), 0u) << "clock went back";
}

class ProgressFileTest : public ::testing::Test {
 protected:
  // The process id in the name keeps test processes running at the same time apart, and removing
  // the file first clears what an earlier run with the same id may have left.
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() / fmt::format("progress-reader-{}.jsonl", ::getpid());
    std::filesystem::remove(path_);
  }
  void TearDown() override { std::filesystem::remove(path_); }
  void append(const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the next pass reads it. Binary mode keeps the line endings as given.
    std::ofstream(path_, std::ios::binary | std::ios::app) << text;
  }
  std::filesystem::path path_;
};

TEST_F(ProgressFileTest, AHalfWrittenLineIsReadWholeInALaterPass) {
  Recorder r;
  ProgressFileReader reader(path_, r.sink);
  reader.pass(false);  // no file yet
  // One whole line and the start of a second, cut inside the word "write"; only the whole one may
  // be delivered.
  append("{\"stage\":\"device\",\"done\":0,\"total\":0}\n{\"stage\":\"wri");
  reader.pass(false);
  EXPECT_EQ(r.marks(), std::vector<std::string>{"device"});
  // Completes the second line, whose carriage return is tolerated, and then stops after the first
  // of the two bytes of an accented letter. The reader has to keep raw bytes until the line is
  // whole, or the letter would be damaged.
  append("te\",\"done\":5,\"total\":10}\r\n{\"diag\":\"+1ms caf\xc3");
  reader.pass(false);
  EXPECT_EQ(r.marks(), (std::vector<std::string>{"device", "write"}));
  EXPECT_EQ(*r.seen, std::vector<std::string>{"progress:writing 5/10 50.0 0"});
  append("\xa9\"}\n{\"diag\":\"bad \xff byte\"}");
  reader.pass(false);
  // The line with the invalid byte has no line feed yet, so this ordinary pass holds it back.
  EXPECT_EQ(r.diag(), std::vector<std::string>{"+1ms caf\u00e9"});
  // The last pass takes the line the helper ended without a line feed.
  reader.pass(true);
  // A byte that is not valid UTF-8 is replaced by U+FFFD and the rest of the line is kept.
  EXPECT_EQ(r.diag(), (std::vector<std::string>{"+1ms caf\u00e9", "bad \ufffd byte"}));
}

TEST_F(ProgressFileTest, LinesWrittenJustBeforeTheStopAreStillDelivered) {
  Recorder r;
  // Shared between the test and the reading coroutine, which goes on until it sees the flag set.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  asio::io_context io;
  bool ended = false;
  asio::co_spawn(io, read_flash_progress(path_, r.sink, stop, std::chrono::milliseconds(50)),
                 [&](std::exception_ptr) { ended = true; });
  // The "helper": writes, then exits; the stop comes right after its last line.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        append("{\"stage\":\"device\",\"done\":0,\"total\":0}\n");
        // Longer than two of the reader's 50 ms intervals, so it has already been through the file
        // before the last lines arrive.
        timer.expires_after(std::chrono::milliseconds(120));
        co_await timer.async_wait(asio::use_awaitable);
        append("{\"stage\":\"write\",\"done\":1,\"total\":2}\n{\"stage\":\"customize\",\"done\":0,\"total\":0}\n");
        // Set right after the append with no suspension in between, and one thread runs both
        // coroutines, so no pass can come between the two. The last lines therefore arrive only if
        // the reader goes through the file once more after it sees the stop.
        stop->store(true);
      },
      asio::detached);
  // Returns when both coroutines have finished, so it also depends on the reader ending after the
  // stop.
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(r.marks(), (std::vector<std::string>{"device", "write", "customize"}));
}

}  // namespace
}  // namespace flasher_ops::flash
