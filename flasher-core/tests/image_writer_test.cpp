// The image writer over an in-memory card: order of the writes, sizes around the first
// megabyte, verification faults, progress cadence and the boot-partition steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <flasher_core/engine/customize_image_file.hpp>
#include <flasher_core/engine/image_writer.hpp>

#include "support/memory_card.hpp"

namespace flasher_core::engine {
namespace {

using testing::MemoryCard;
constexpr std::size_t MiB = 1 << 20;

// Reads of an in-memory image queued ahead. They complete last-queued first and their bytes
// arrive only then, so a writer that hashes or writes a buffer before its read is back, or in the
// order the reads come back, gets a wrong digest or a wrong card.
class MemoryReadAhead final : public device::ReadAhead {
 public:
  // Kept outside the read-ahead object, so a test can arm a failure before the write and read the
  // high-water mark after the object is gone.
  struct Record {
    std::size_t most_in_flight = 0;
    std::optional<std::size_t> fail_at;  // a read that covers this image offset fails
  };
  // Image bytes and record are held by reference and must outlive this object. Reading begins at
  // start, so whatever the reader has already handed out is not delivered again.
  MemoryReadAhead(const std::vector<std::uint8_t>& bytes, std::size_t start, std::size_t depth,
                  Record& record)
      : bytes_(bytes), next_(start), depth_(depth), record_(record) {}
  ~MemoryReadAhead() override { drain(); }

  std::size_t depth() const override { return depth_; }
  // A read gets its image offset here, when it is queued, not when it completes. Two buffers of
  // 100 bytes queued from offset 0 cover 0 to 99 and 100 to 199, although the second comes back
  // first. A full queue is an error, so the caller must collect a read before it queues another.
  platform::Status queue_next(std::span<std::uint8_t> buffer, std::uint64_t tag) override {
    if (queued_.size() >= depth_) return platform::fail("too many reads queued");
    queued_.push_back({next_, buffer, tag});
    // Advances by the whole buffer even past the end of the image; such a read later completes
    // short or with 0 bytes.
    next_ += buffer.size();
    record_.most_in_flight = std::max(record_.most_in_flight, queued_.size());
    return {};
  }
  // Takes the newest read off the queue and only then fills its buffer. The tag goes back
  // unchanged and is what lets the caller tell which buffer has completed.
  platform::Result<Done> next_done() override {
    if (queued_.empty()) return platform::fail("no queued read to wait for");
    Read read = queued_.back();
    // Removed before the failure check, so a failed read also leaves the queue and drain() comes
    // to an end.
    queued_.pop_back();
    // The range is half open: a read of 100 bytes at offset 200 fails for fail_at 200 to 299, but
    // not for 300.
    if (record_.fail_at && *record_.fail_at >= read.offset &&
        *record_.fail_at < read.offset + read.buffer.size()) {
      return platform::fail("Input/output error");
    }
    // The offset is compared first because the subtraction is unsigned and would wrap behind the
    // end. With an image of 10 bytes, a 4-byte read at offset 8 gives 2 bytes.
    const std::size_t n =
        read.offset >= bytes_.size() ? 0 : std::min(read.buffer.size(), bytes_.size() - read.offset);
    std::memcpy(read.buffer.data(), bytes_.data() + read.offset, n);
    return Done{read.tag, n};
  }
  std::size_t in_flight() const override { return queued_.size(); }
  // Completes what is still queued and drops results and errors alike. The destructor relies on
  // it, so buffers of queued reads must still be alive when this object is destroyed.
  void drain() override {
    while (!queued_.empty()) (void)next_done();
  }

 private:
  struct Read {
    std::size_t offset;
    std::span<std::uint8_t> buffer;
    std::uint64_t tag;
  };
  const std::vector<std::uint8_t>& bytes_;
  std::size_t next_;
  std::size_t depth_;
  Record& record_;
  std::vector<Read> queued_;
};

class VectorReader final : public device::ByteReader {
 public:
  // With the default limit a request for 1 MiB needs four calls, three of 300000 bytes and one of
  // 148576, so the caller has to loop until its buffer is full.
  explicit VectorReader(std::vector<std::uint8_t> bytes, std::size_t max_read = 300000)
      : bytes_(std::move(bytes)), max_read_(max_read) {}
  // Returns 0 once all bytes are handed out, which callers take as the end of the image.
  platform::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    // Short reads, as a pipe or a slow file gives them, must not end a chunk early.
    std::size_t n = std::min({buffer.size(), bytes_.size() - pos_, max_read_});
    std::memcpy(buffer.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // The read-ahead starts at the current position but does not move it, so read() and the returned
  // object must not be mixed afterwards. It refers to this reader's bytes and record, hence the
  // reader has to live longer. A null result means the reader offers none.
  std::unique_ptr<device::ReadAhead> read_ahead(unsigned depth) override {
    if (!offer_read_ahead) return nullptr;
    return std::make_unique<MemoryReadAhead>(bytes_, pos_, depth, read_ahead_record);
  }

  // Offer reads ahead, as an image file does.
  bool offer_read_ahead = false;
  MemoryReadAhead::Record read_ahead_record;

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::size_t max_read_;
};

// How the writer moves the image: one transfer at a time; with card transfers queued; and with
// the image read ahead as well. The parameterised cases set it for the whole case.
enum class Transfers { in_turn, queued, read_ahead };
// Read by write() when it sets up its reader. The fixture sets and resets it, so plain TEST cases
// that call write() get no read-ahead.
Transfers transfers_under_test = Transfers::in_turn;

// The same length gives the same bytes in every run, and a shorter image is the beginning of a
// longer one.
std::vector<std::uint8_t> image_of(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = 12345;
  for (auto& b : v) {
    // The arithmetic wraps modulo 2^32 on purpose. The low bits of such a generator repeat
    // quickly, so the byte is taken from bits 16 to 23, whose pattern repeats only after 16 MiB. A
    // chunk put in the wrong place in one of these images therefore shows up as a difference.
    x = x * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return v;
}

struct Report {
  WriteStage stage;
  std::uint64_t done;
  std::uint64_t total;
  // Lets whole report lists be compared with EXPECT_EQ, including order and count.
  bool operator==(const Report&) const = default;
};

// Text for failure messages only; it turns a report list into entries such as stage:done/total.
std::string describe(const std::vector<Report>& reports) {
  std::string out;
  for (const auto& r : reports) out += fmt::format("{}:{}/{} ", to_string(r.stage), r.done, r.total);
  return out;
}

// Reports are kept beside the result because a failed write still has some, and the tests check
// which stages were reached.
struct WriteRun {
  platform::Result<std::optional<velmorad::VelmoradOutcome>> result;
  std::vector<Report> reports;
};

// Boot-partition steps that leave the card alone, so that only the writer is under test.
BootPartitionSteps no_boot_steps() {
  BootPartitionSteps steps;
  // Only the customize step is replaced. The install step keeps its default, so a case whose
  // config names a daemon package has to set its own.
  steps.customize = [](device::CardDevice&, std::span<std::uint8_t>,
                       const provision::ProvisionConfig&) -> platform::Status { return {}; };
  return steps;
}

// A clock that never moves: only the fixed first and last reports of each stage appear.
WriterHooks frozen_clock() {
  WriterHooks hooks;
  hooks.steps = no_boot_steps();
  // Each call gives the same time point, so no interval ever elapses between two reports.
  hooks.now = [] { return std::chrono::steady_clock::time_point{}; };
  return hooks;
}

// Runs one write with a fresh reader over a copy of the image. Whether card transfers are queued
// is decided by the card, which the caller sets up; only read-ahead is chosen here.
WriteRun write(MemoryCard& card, const std::vector<std::uint8_t>& image, bool verify = true,
          const WriterHooks& hooks = frozen_clock(), provision::ProvisionConfig config = {}) {
  VectorReader reader(image);
  reader.offer_read_ahead = transfers_under_test == Transfers::read_ahead;
  // The success value is a placeholder so that the struct can be built first; the progress
  // callback needs run.reports to exist while the write is going on.
  WriteRun run{std::optional<velmorad::VelmoradOutcome>{}, {}};
  run.result = flash_image_to_device(
      card, reader, image.size(), verify, config,
      [&](WriteStage s, std::uint64_t d, std::uint64_t t) { run.reports.push_back({s, d, t}); },
      hooks);
  return run;
}

// Every case runs three times: one transfer at a time, with queued transfers in flight, and with
// the image read ahead too.
class ImageWriterTest : public ::testing::TestWithParam<Transfers> {
 protected:
  void SetUp() override { transfers_under_test = GetParam(); }
  // Reset after each case, because the value is global and would otherwise leak into the plain
  // TEST cases.
  void TearDown() override { transfers_under_test = Transfers::in_turn; }
  // True for read_ahead as well, since that mode also uses queued card transfers.
  bool queued() const { return GetParam() != Transfers::in_turn; }
};

INSTANTIATE_TEST_SUITE_P(Transfers, ImageWriterTest,
                         ::testing::Values(Transfers::in_turn, Transfers::queued, Transfers::read_ahead),
                         [](const auto& info) {
                           switch (info.param) {
                             // The returned text ends the test's name, so it must be unique and
                             // hold only characters valid in a name.
                             case Transfers::in_turn: return "InTurn";
                             case Transfers::queued: return "Queued";
                             case Transfers::read_ahead: return "ReadAhead";
                           }
                           return "Unknown";
                         });

// Writes that continue one another as one: how the writer cuts its chunks is its own affair,
// what reaches the card in which order is not.
std::vector<std::string> joined(const std::vector<std::string>& log) {
  // Holds one open run of writes as start and length. For example "write 0+4", "write 4+4", "sync"
  // becomes "write 0+8", "sync". A sync or a gap ends the run, so merging does not hide a write
  // that moved across a sync.
  std::vector<std::string> out;
  std::uint64_t start = 0, length = 0;
  bool open = false;
  // Emits the pending run, if there is one; calling it twice in a row adds nothing.
  auto close = [&] {
    if (open) out.push_back(fmt::format("write {}+{}", start, length));
    open = false;
  };
  for (const auto& entry : log) {
    unsigned long long offset = 0, size = 0;
    // Both numbers must parse for an entry to count as a write; anything else is passed on
    // unchanged after the open run.
    if (std::sscanf(entry.c_str(), "write %llu+%llu", &offset, &size) == 2) {
      // Only a write that begins exactly where the run ends is merged, so overlapping or backward
      // writes stay visible.
      if (open && offset == start + length) {
        length += size;
        continue;
      }
      close();
      start = offset, length = size, open = true;
      continue;
    }
    close();
    out.push_back(entry);
  }
  // A log that ends in a write still has its run open here.
  close();
  return out;
}

// Offsets and lengths in writes are bytes, in the card log's own format.
struct SizeCase {
  std::size_t image;
  std::size_t card;
  std::vector<std::string> writes;  // every write and sync, in order
};

TEST_P(ImageWriterTest, WipesTheTailFirstAndWritesBlockZeroLast) {
  // On an 8 MiB card the last megabyte starts at 7 MiB, or 7340032. The sizes step over the edge
  // of block 0: up to 1 MiB nothing lies behind it, so the first sync follows the wipe directly,
  // while one byte more adds "write 1048576+1". Block 0 comes after that sync, so a write cut
  // short leaves the card without its new beginning.
  const std::vector<SizeCase> cases = {
      {1000, 8 * MiB, {"write 7340032+1048576", "sync", "write 0+1000", "sync"}},
      {MiB, 8 * MiB, {"write 7340032+1048576", "sync", "write 0+1048576", "sync"}},
      {MiB + 1, 8 * MiB, {"write 7340032+1048576", "write 1048576+1", "sync", "write 0+1048576", "sync"}},
      {2 * MiB, 8 * MiB,
       {"write 7340032+1048576", "write 1048576+1048576", "sync", "write 0+1048576", "sync"}},
      {3 * MiB + 4096, 8 * MiB,
       {"write 7340032+1048576", "write 1048576+1048576", "write 2097152+1048576",
        "write 3145728+4096", "sync", "write 0+1048576", "sync"}},
      {4096, MiB, {"sync", "write 0+4096", "sync"}},  // a card of 1 MiB has no tail to wipe
      {4096, 512 * 1024, {"sync", "write 0+4096", "sync"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("image {} bytes on a card of {}", c.image, c.card));
    // The fill is neither zero nor image data, so a tail that was not wiped is noticed.
    MemoryCard card(c.card, 0xA5);
    card.queued = queued();
    auto image = image_of(c.image);
    WriteRun run = write(card, image);
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    EXPECT_FALSE(run.result->has_value()) << "no daemon package, no outcome";
    // The expected list goes through joined() too, because its neighbouring megabyte writes also
    // continue one another.
    EXPECT_EQ(joined(card.writes_and_syncs()), joined(c.writes));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), card.bytes.begin()));
    // No image in the table reaches into the last megabyte, so all of it must still be zero after
    // the write.
    if (c.card > MiB) {
      EXPECT_TRUE(std::all_of(card.bytes.end() - MiB, card.bytes.end(), [](auto b) { return b == 0; }));
    }
    // Fixed reports only, since the clock does not move.
    std::vector<Report> expected = {{WriteStage::write, std::min(c.image, MiB), c.image},
                                    {WriteStage::write, c.image, c.image},
                                    {WriteStage::verify, std::min(c.image, MiB), c.image},
                                    {WriteStage::verify, c.image, c.image},
                                    {WriteStage::customize, 0, 0}};
    // For the 1000-byte image both write reports read 1000/1000: the report after block 0 and the
    // closing one appear even when they are equal. The customize stage has no byte count and
    // reports 0 of 0.
    EXPECT_EQ(run.reports, expected) << describe(run.reports);
  }
}

TEST_P(ImageWriterTest, VerificationFaultsKeepTheOldFirstMegabyte) {
  struct Fault {
    const char* name;
    // Sets the fault on a new card before the write, so no fault carries over to the next entry.
    std::function<void(MemoryCard&)> arm;
    std::string message;
  };
  const std::vector<Fault> faults = {
      {"bit flipped behind block 0", [](MemoryCard& c) { c.flip_bit_on_read = 2 * MiB + 77; },
       "Verification failed: the card does not match the image"},
      {"bit flipped in the last byte", [](MemoryCard& c) { c.flip_bit_on_read = 3 * MiB - 1; },
       "Verification failed: the card does not match the image"},
      {"short read-back", [](MemoryCard& c) { c.reads_end_at = 2 * MiB + 10; },
       "read back from device: device returned fewer bytes than the image length"},
      {"sync fails", [](MemoryCard& c) { c.sync_error = "Input/output error"; },
       "sync after write: Input/output error"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    MemoryCard card(8 * MiB, 0xA5);
    card.queued = queued();
    f.arm(card);
    // The image ends at 3 MiB, so both bit flips and the short read-back at 2 MiB + 10 fall into
    // the part behind block 0 that is read back.
    WriteRun run = write(card, image_of(3 * MiB));
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(), f.message);
    // The whole first megabyte must keep its old fill, not just its first byte, since a partly
    // written block 0 would already damage the old contents.
    EXPECT_TRUE(std::all_of(card.bytes.begin(), card.bytes.begin() + MiB, [](auto b) { return b == 0xA5; }))
        << "block 0 must not be written after a failure";
    // Customisation comes after verification, so reaching it would mean that the fault went
    // unnoticed.
    for (const auto& r : run.reports) EXPECT_NE(r.stage, WriteStage::customize);
  }
}

TEST_P(ImageWriterTest, FlippedBitInsideBlockZeroIsNotSeenBecauseBlockZeroComesFromMemory) {
  MemoryCard card(8 * MiB);
  card.queued = queued();
  // Offset 100 lies in the first megabyte. At verification time that block is not on the card yet,
  // so its share of the digest has to come from the buffer in memory.
  card.flip_bit_on_read = 100;
  WriteRun run = write(card, image_of(2 * MiB));
  EXPECT_TRUE(run.result.has_value());
}

TEST_P(ImageWriterTest, WithoutVerifyNothingIsReadBack) {
  MemoryCard card(8 * MiB);
  card.queued = queued();
  auto image = image_of(2 * MiB + 5);
  WriteRun run = write(card, image, /*verify=*/false);
  ASSERT_TRUE(run.result.has_value());
  // rfind with position 0 tests for a prefix, so reads of any offset and size are caught.
  for (const auto& entry : card.log) EXPECT_NE(entry.rfind("read", 0), 0u) << entry;
  std::vector<Report> expected = {{WriteStage::write, MiB, image.size()},
                                  {WriteStage::write, image.size(), image.size()},
                                  {WriteStage::customize, 0, 0}};
  // The verify stage must be absent altogether, not reported as finished.
  EXPECT_EQ(run.reports, expected) << describe(run.reports);
}

TEST_P(ImageWriterTest, ReadsBackFromTheMediumNotTheCache) {
  MemoryCard card(8 * MiB);
  card.queued = queued();
  WriteRun run = write(card, image_of(2 * MiB));
  ASSERT_TRUE(run.result.has_value());
  auto drop = std::find(card.log.begin(), card.log.end(), "drop_cache");
  auto first_read = std::find_if(card.log.begin(), card.log.end(),
                                 [](const std::string& e) { return e.rfind("read", 0) == 0; });
  ASSERT_NE(drop, card.log.end());
  EXPECT_LT(drop, first_read);
  // The sync has to come directly before the drop: data still waiting to be written cannot be
  // dropped from a cache, and reading it back would prove nothing about the medium.
  EXPECT_EQ(*(drop - 1), "sync");
}

TEST_P(ImageWriterTest, IntermediateReportsAreAtLeastAnIntervalApart) {
  MemoryCard card(16 * MiB);
  card.queued = queued();
  WriterHooks hooks;
  hooks.steps = no_boot_steps();
  auto t = std::chrono::steady_clock::time_point{};
  // The captured t outlives the write, so each call continues from the last time. One chunk is too
  // short for a report and two are enough, which puts the interval above 60 ms and at most at 120
  // ms.
  hooks.now = [&t] {
    t += std::chrono::milliseconds(60);  // every look at the clock moves it on
    return t;
  };
  auto image = image_of(10 * MiB);
  WriteRun run = write(card, image, true, hooks);
  ASSERT_TRUE(run.result.has_value());
  std::vector<std::uint64_t> write_done;
  for (const auto& r : run.reports) {
    // Verification reports in its own rhythm, so only the write stage is compared.
    if (r.stage == WriteStage::write) write_done.push_back(r.done);
  }
  // Behind block 0 the chunks end every `chunk` bytes and the clock moves 60 ms per chunk:
  // every second chunk is reported, then the end once more.
  const std::uint64_t chunk = queued() ? kQueuedChunkSize : kChunkSize;
  std::vector<std::uint64_t> expected = {MiB};
  // With chunks of 1 MiB this gives 1, 3, 5, 7 and 9 MiB, then 10 as the closing report. If a step
  // lands exactly on 10 MiB, that value is expected twice, once from the interval and once from
  // the end.
  for (std::uint64_t end = MiB + 2 * chunk; end <= 10 * MiB; end += 2 * chunk) expected.push_back(end);
  expected.push_back(10 * MiB);
  EXPECT_EQ(write_done, expected);
}

TEST_P(ImageWriterTest, ImageLongerThanTheCardFailsOnTheWrite) {
  MemoryCard card(2 * MiB, 0xA5);
  card.queued = queued();
  WriteRun run = write(card, image_of(3 * MiB));
  ASSERT_FALSE(run.result.has_value());
  // The error comes from the write that runs off the end of the card, not from a comparison of
  // sizes beforehand. Block 0 is still held back then, so the old first byte survives.
  EXPECT_EQ(run.result.error(), "write to device: No space left on device");
  EXPECT_EQ(card.bytes[0], 0xA5);
}

TEST_P(ImageWriterTest, BootPartitionStepsSeeBlockZeroAndTheirChangesReachTheCard) {
  MemoryCard card(8 * MiB);
  card.queued = queued();
  auto image = image_of(2 * MiB);
  WriterHooks hooks = frozen_clock();
  std::vector<std::string> calls;
  // Replaces the empty step from frozen_clock(); the calls list records that customize runs before
  // install and what each finds in the head.
  hooks.steps.customize = [&](device::CardDevice& c, std::span<std::uint8_t> head,
                              const provision::ProvisionConfig&) -> platform::Status {
    calls.push_back(fmt::format("customize head={} first={}", head.size(), head[0]));
    head[510] = 0x55;  // a change inside the first megabyte lives in the head
    // The steps see the card only as far as the image reaches; what they write there lands on it.
    auto end = c.seek(device::SeekFrom::end(0));
    // The card has 8 MiB, but the step must be told that it ends at 2 MiB, where the image ends.
    EXPECT_TRUE(end && *end == 2 * MiB);
    // Two bytes from 2 MiB - 2 fill the image to its last byte, so the single byte written next is
    // the first one outside and must be refused.
    if (auto r = c.seek(device::SeekFrom::start(2 * MiB - 2)); !r) return std::unexpected(r.error());
    if (auto r = c.write_all(std::vector<std::uint8_t>{7, 7}); !r) return r;
    if (c.write_all(std::vector<std::uint8_t>{7})) return platform::fail("wrote past the image");
    return {};
  };
  hooks.steps.install_velmorad = [&](device::CardDevice&, std::span<std::uint8_t> head,
                                     const provision::VelmoradUpdate& update)
      -> platform::Result<velmorad::VelmoradOutcome> {
    // Byte 510 reads 85, which is 0x55, only if this step gets the same head that customize has
    // changed.
    calls.push_back(fmt::format("install head={} byte510={}", head.size(), head[510]));
    return velmorad::VelmoradOutcome::added(update.version);
  };
  provision::ProvisionConfig config;
  config.velmorad = provision::VelmoradUpdate{"v0.5.0", std::string(64, 'a'), "/tmp/x.deb"};
  WriteRun run = write(card, image, true, hooks, config);
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  ASSERT_TRUE(run.result->has_value());
  EXPECT_EQ(**run.result, velmorad::VelmoradOutcome::added("v0.5.0"));
  EXPECT_EQ(calls, (std::vector<std::string>{fmt::format("customize head={} first={}", MiB, image[0]),
                                             fmt::format("install head={} byte510=85", MiB)}));
  // The change was made in memory alone, so it reaches the card only because block 0 is written
  // after both steps.
  EXPECT_EQ(card.bytes[510], 0x55);
  EXPECT_EQ(card.bytes[2 * MiB - 1], 7);
  // The refused third byte must not have landed behind the image.
  EXPECT_NE(card.bytes[2 * MiB], 7);

  // A failing customisation ends the call before block 0.
  MemoryCard second(8 * MiB, 0xA5);
  second.queued = queued();
  hooks.steps.customize = [](device::CardDevice&, std::span<std::uint8_t>,
                             const provision::ProvisionConfig&) -> platform::Status {
    return platform::fail("open FAT filesystem: not a FAT volume");
  };
  WriteRun failed = write(second, image, true, hooks, config);
  ASSERT_FALSE(failed.result.has_value());
  EXPECT_EQ(failed.result.error(), "open FAT filesystem: not a FAT volume");
  EXPECT_EQ(second.bytes[0], 0xA5);
  // Everything behind block 0 is already on the card when customisation fails; only the first
  // megabyte is withheld.
  EXPECT_TRUE(std::equal(image.begin() + MiB, image.end(), second.bytes.begin() + MiB));
}

TEST(QueuedImageWriterTest, KeepsTheQueueFullAndAFailedTransferEndsTheWriteBeforeBlockZero) {
  MemoryCard card(16 * MiB, 0xA5);
  card.queued = true;
  auto image = image_of(10 * MiB + 4096 + 100);  // an aligned and an unaligned piece at the end
  WriteRun run = write(card, image);
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  // Equality checks both directions: the writer uses the full depth the card offers and does not
  // exceed it.
  EXPECT_EQ(card.most_in_flight, card.queue_depth);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), card.bytes.begin()));

  MemoryCard failing(16 * MiB, 0xA5);
  failing.queued = true;
  // The error belongs to a queued transfer and shows up on completion, yet the caller must see the
  // same "write to device" message as for a direct write.
  failing.queued_write_error = "Input/output error";
  WriteRun failed = write(failing, image);
  ASSERT_FALSE(failed.result.has_value());
  EXPECT_EQ(failed.result.error(), "write to device: Input/output error");
  EXPECT_EQ(failing.bytes[0], 0xA5) << "block 0 must not be written after a failure";
  for (const auto& entry : failing.log) EXPECT_NE(entry, "write 0+1048576");
}

TEST(QueuedImageWriterTest, ReadsTheImageAheadAndAFailedReadEndsTheWriteBeforeBlockZero) {
  // An aligned piece and an unaligned one at the end, and an image that ends on a chunk.
  for (std::size_t length : {10 * MiB + 4096 + 100, 6 * MiB}) {
    SCOPED_TRACE(length);
    MemoryCard card(16 * MiB, 0xA5);
    card.queued = true;
    // A depth of 8 leaves room for the check below that at least 4 image reads were in flight
    // together.
    card.queue_depth = 8;
    auto image = image_of(length);
    VectorReader reader(image);
    reader.offer_read_ahead = true;
    // Called directly instead of through write(), which keeps its reader to itself, because the
    // read-ahead record is needed afterwards. The progress callback is empty here, so the writer
    // has to cope without one.
    auto result = flash_image_to_device(card, reader, image.size(), true, {}, {}, frozen_clock());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_GE(reader.read_ahead_record.most_in_flight, 4u) << "the image must be read ahead";
    EXPECT_TRUE(std::equal(image.begin(), image.end(), card.bytes.begin()));
    // The range runs from the end of the image to the wiped last megabyte, for the 6 MiB image
    // from 6 to 15 MiB. A last read that comes back short must not cause a whole buffer to be
    // written.
    EXPECT_TRUE(std::all_of(card.bytes.begin() + static_cast<std::ptrdiff_t>(length),
                            card.bytes.end() - static_cast<std::ptrdiff_t>(MiB),
                            [](std::uint8_t b) { return b == 0xA5; }))
        << "nothing lies behind the image";
  }

  MemoryCard card(16 * MiB, 0xA5);
  card.queued = true;
  auto image = image_of(10 * MiB);
  VectorReader reader(image);
  reader.offer_read_ahead = true;
  // Lies behind block 0, in the part that is read ahead. The error must surface even though other
  // reads come back around the failing one.
  reader.read_ahead_record.fail_at = 7 * MiB + 5;
  auto failed = flash_image_to_device(card, reader, image.size(), true, {}, {}, frozen_clock());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "read image: Input/output error");
  EXPECT_EQ(card.bytes[0], 0xA5) << "block 0 must not be written after a failure";
}

TEST(CustomizeImageFileTest, WritesBackOnlyAChangedHead) {
  auto image = image_of(3 * MiB);
  // Both runs write behind the head as well, so only the head's own state decides whether it is
  // written back.
  for (bool change : {false, true}) {
    SCOPED_TRACE(change ? "head changed" : "head unchanged");
    MemoryCard file(image.size());
    // The file is exactly as long as the image, with no spare tail as on a card.
    file.bytes = image;
    BootPartitionSteps steps = no_boot_steps();
    steps.customize = [&](device::CardDevice& c, std::span<std::uint8_t> head,
                          const provision::ProvisionConfig&) -> platform::Status {
      EXPECT_EQ(head.size(), MiB);
      // Flipping all bits changes the byte whatever its value was, so the head surely differs.
      if (change) head[4] ^= 0xFF;
      // This write goes through the device at 2 MiB, outside the head, and must land in both runs.
      if (auto r = c.seek(device::SeekFrom::start(2 * MiB)); !r) return std::unexpected(r.error());
      return c.write_all(std::vector<std::uint8_t>{1, 2, 3});
    };
    auto result = customize_image_file(file, provision::ProvisionConfig{}, steps);
    ASSERT_TRUE(result.has_value()) << result.error();
    // The config names no daemon package, so success comes without an outcome.
    EXPECT_FALSE(result->has_value());
    EXPECT_EQ(file.bytes[4], change ? static_cast<std::uint8_t>(image[4] ^ 0xFF) : image[4]);
    EXPECT_EQ(file.bytes[2 * MiB + 1], 2);
    // Comparing the bytes alone would not reveal an unchanged head written back, since the
    // contents would be equal; the log does.
    bool wrote_head = std::find(file.log.begin(), file.log.end(), "write 0+1048576") != file.log.end();
    EXPECT_EQ(wrote_head, change);
  }
}

}  // namespace
}  // namespace flasher_core::engine
