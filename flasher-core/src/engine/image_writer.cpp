// The image writer. The card keeps its old first megabyte until everything behind it has been
// written, verified and customised, so an interrupted write never leaves a partition table
// that points at half an image.
#include <flasher_core/engine/image_writer.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include <flasher_core/device/aligned_buffer.hpp>
#include <flasher_core/device/block_queue.hpp>
#include <flasher_core/device/card_prefix.hpp>
#include <flasher_core/device/read_ahead.hpp>
#include <flasher_core/engine/sha256_state.hpp>
#include <platform_core/try.hpp>

namespace flasher_core::engine {
namespace {

using device::AlignedBuffer;
using device::SeekFrom;
using Clock = std::chrono::steady_clock;

// Transfers in flight at once on a card with a queue, and their size: enough of them to keep
// the device busy while one is hashed, few enough to keep the helper's memory small and flat.
// Eight of 512 KiB measured about 5 % faster than four of 1 MiB in the same 4 MiB; six of 1 MiB
// no faster than eight of 512 KiB, with 2 MiB more resident.
constexpr std::size_t kQueuedChunks = 8;

// Spaces the intermediate reports of one stage at least kProgressInterval apart.
class Reporter {
 public:
  Reporter(const ProgressCallback& progress, const WriterHooks& hooks, std::uint64_t total)
      : progress_(progress), hooks_(hooks), total_(total) {}

  void always(WriteStage stage, std::uint64_t done) {
    if (progress_) progress_(stage, done, total_);
    last_ = hooks_.now();
  }
  void maybe(WriteStage stage, std::uint64_t done) {
    Clock::time_point now = hooks_.now();
    if (now - last_ >= kProgressInterval) {
      if (progress_) progress_(stage, done, total_);
      last_ = now;
    }
  }

 private:
  const ProgressCallback& progress_;
  const WriterHooks& hooks_;
  std::uint64_t total_;
  Clock::time_point last_{};
};

// Everything behind block 0, one chunk at a time: read, hash, write. Returns the bytes of the
// image written so far, block 0 included.
platform::Result<std::uint64_t> write_in_turn(device::CardDevice& card, device::ByteReader& image,
                                              Sha256State& digest, Reporter& report,
                                              std::uint64_t done) {
  TRY_STEP("seek past block 0", card.seek(SeekFrom::start(kChunkSize)));
  AlignedBuffer chunk(kChunkSize);
  report.always(WriteStage::write, done);
  for (;;) {
    const std::size_t n = TRY_STEP("read image", read_up_to(image, chunk.span()));
    if (n == 0) break;
    auto bytes = chunk.span().first(n);
    digest.update(bytes);
    TRY_STEP("write to device", card.write_all(bytes));
    done += n;
    report.maybe(WriteStage::write, done);
    if (n < kChunkSize) break;
  }
  return done;
}

// The chunk buffers of a card with a queue and the writes in flight from them: each chunk of the
// image behind block 0 is hashed, then written from its own buffer, which comes back free once
// the card has taken it. A chunk the queue does not take (the image's unaligned end) is written
// in turn once the queue is empty.
class QueuedWrites {
 public:
  QueuedWrites(device::CardDevice& card, device::BlockQueue& queue, std::size_t depth,
               Sha256State& digest, Reporter& report, std::uint64_t done)
      : card_(card), queue_(queue), digest_(digest), report_(report), lengths_(depth, 0), done_(done) {
    for (std::size_t i = depth; i > 0; --i) free_.push_back(i - 1);
  }

  bool has_free() const { return !free_.empty(); }
  std::size_t next_free() const { return free_.back(); }
  std::size_t take_free() {
    const std::size_t slot = free_.back();
    free_.pop_back();
    return slot;
  }
  bool writing() const { return queue_.in_flight() > 0; }
  std::uint64_t done() const { return done_; }

  // Waits for one write in flight and frees its buffer.
  platform::Status complete_one() {
    const auto tag = TRY_STEP("write to device", queue_.next_done());
    done_ += lengths_[tag];
    free_.push_back(static_cast<std::size_t>(tag));
    report_.maybe(WriteStage::write, done_);
    return {};
  }

  // Hashes the next chunk, the first `length` bytes of the buffer `slot` (taken from the free
  // ones), and writes it where it belongs.
  platform::Status write_next(std::size_t slot, std::span<std::uint8_t> buffer, std::size_t length) {
    const auto bytes = buffer.first(length);
    digest_.update(bytes);
    const std::uint64_t offset = offset_;
    offset_ += length;
    if (queue_.accepts(offset, bytes.size())) {
      TRY_STEP("write to device", queue_.queue_write(offset, bytes, slot));
      lengths_[slot] = bytes.size();
      return {};
    }
    while (writing()) TRY(complete_one());
    TRY_STEP("seek to chunk", card_.seek(SeekFrom::start(offset)));
    TRY_STEP("write to device", card_.write_all(bytes));
    done_ += bytes.size();
    free_.push_back(slot);
    report_.maybe(WriteStage::write, done_);
    return {};
  }

  platform::Status finish() {
    while (writing()) TRY(complete_one());
    return {};
  }

 private:
  device::CardDevice& card_;
  device::BlockQueue& queue_;
  Sha256State& digest_;
  Reporter& report_;
  std::vector<std::size_t> lengths_;  // bytes of the write in flight from each buffer
  std::vector<std::size_t> free_;
  std::uint64_t done_;
  std::uint64_t offset_ = kChunkSize;  // where the next chunk goes on the card
};

// The same with up to the queue's depth of chunks on their way to the card: each chunk is
// hashed while the ones before it are still being written.
platform::Result<std::uint64_t> write_queued(device::CardDevice& card, device::BlockQueue& queue,
                                             std::span<AlignedBuffer> chunks,
                                             device::ByteReader& image, Sha256State& digest,
                                             Reporter& report, std::uint64_t done) {
  device::DrainOnExit drain(queue);
  QueuedWrites writes(card, queue, chunks.size(), digest, report, done);
  report.always(WriteStage::write, done);
  for (;;) {
    if (!writes.has_free()) {
      TRY(writes.complete_one());
      continue;
    }
    const std::size_t slot = writes.next_free();
    const std::size_t n = TRY_STEP("read image", read_up_to(image, chunks[slot].span()));
    if (n == 0) break;
    writes.take_free();
    TRY(writes.write_next(slot, chunks[slot].span(), n));
    if (n < kQueuedChunkSize) break;
  }
  TRY(writes.finish());
  return writes.done();
}

// write_queued with the image read ahead as well: each chunk buffer goes from an image read in
// flight, to being hashed, to a card write in flight, and back. The chunks are hashed and
// written in image order; the reads ahead of the one being hashed keep the copy out of the page
// cache off this thread, and enough of them are kept in flight that it never waits for one.
platform::Result<std::uint64_t> write_read_ahead(device::CardDevice& card, device::BlockQueue& queue,
                                                 device::ReadAhead& reads,
                                                 std::span<AlignedBuffer> chunks,
                                                 Sha256State& digest, Reporter& report,
                                                 std::uint64_t done) {
  const std::size_t depth = chunks.size();
  // Image reads kept in flight before a card write is waited for to free a buffer.
  const std::size_t reads_wanted = std::max<std::size_t>(1, std::min(reads.depth(), depth / 2));
  std::vector<std::optional<std::size_t>> arrived(depth);  // bytes an image read brought
  std::deque<std::size_t> reading;  // buffers with an image read queued, in image order
  // Both drain before the buffers (the caller's) are freed.
  device::DrainOnExit drain_writes(queue);
  device::DrainOnExit drain_reads(reads);
  QueuedWrites writes(card, queue, depth, digest, report, done);

  auto queue_reads = [&]() -> platform::Status {
    while (writes.has_free() && reads.in_flight() < reads.depth()) {
      const std::size_t slot = writes.next_free();
      TRY_STEP("read image", reads.queue_next(chunks[slot].span(), slot));
      writes.take_free();
      reading.push_back(slot);
    }
    return {};
  };

  report.always(WriteStage::write, done);
  for (;;) {
    TRY(queue_reads());
    while (reading.size() < reads_wanted && writes.writing()) {
      TRY(writes.complete_one());
      TRY(queue_reads());
    }
    if (reading.empty()) {
      TRY(writes.complete_one());
      continue;
    }
    const std::size_t slot = reading.front();
    while (!arrived[slot]) {
      const auto read = TRY_STEP("read image", reads.next_done());
      arrived[static_cast<std::size_t>(read.tag)] = read.bytes;
    }
    reading.pop_front();
    const std::size_t n = *arrived[slot];
    arrived[slot].reset();
    // The reads queued behind a short one lie past the image's end; they are drained unused.
    if (n == 0) break;
    TRY(writes.write_next(slot, chunks[slot].span(), n));
    if (n < kQueuedChunkSize) break;
  }
  TRY(writes.finish());
  return writes.done();
}

platform::Status verify_in_turn(device::CardDevice& card, std::uint64_t remaining,
                                Sha256State& digest, Reporter& report, std::uint64_t done) {
  TRY_STEP("seek for verify", card.seek(SeekFrom::start(kChunkSize)));
  AlignedBuffer chunk(kChunkSize);
  while (remaining > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunkSize));
    const std::size_t n = TRY_STEP("read back from device", read_up_to(card, chunk.span().first(want)));
    if (n < want) {
      return platform::fail("read back from device",
                            "device returned fewer bytes than the image length");
    }
    digest.update(chunk.span().first(want));
    done += want;
    remaining -= want;
    report.maybe(WriteStage::verify, done);
  }
  return {};
}

// Read-back with chunks read ahead: chunk i goes into slot i % depth and is hashed in order,
// while the reads of the chunks behind it are in flight.
platform::Status verify_queued(device::CardDevice& card, device::BlockQueue& queue,
                               std::span<AlignedBuffer> chunks, std::uint64_t remaining,
                               Sha256State& digest, Reporter& report, std::uint64_t done) {
  const std::size_t depth = chunks.size();
  const std::uint64_t count = (remaining + kQueuedChunkSize - 1) / kQueuedChunkSize;
  auto offset_of = [](std::uint64_t i) { return kChunkSize + i * kQueuedChunkSize; };
  auto length_of = [&](std::uint64_t i) {
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(kQueuedChunkSize, remaining - i * kQueuedChunkSize));
  };
  std::vector<bool> arrived(depth, false);
  device::DrainOnExit drain(queue);

  std::uint64_t next_read = 0;  // the next chunk to queue
  for (std::uint64_t next = 0; next < count; ++next) {
    // Queue ahead, up to a chunk the queue does not take: that one is read in turn.
    while (next_read < count && next_read < next + depth &&
           queue.accepts(offset_of(next_read), length_of(next_read))) {
      const std::size_t slot = static_cast<std::size_t>(next_read % depth);
      auto buffer = chunks[slot].span().first(length_of(next_read));
      TRY_STEP("read back from device", queue.queue_read(offset_of(next_read), buffer, slot));
      ++next_read;
    }
    const std::size_t slot = static_cast<std::size_t>(next % depth);
    const std::size_t want = length_of(next);
    if (next == next_read) {
      TRY_STEP("seek for verify", card.seek(SeekFrom::start(offset_of(next))));
      const std::size_t n =
          TRY_STEP("read back from device", read_up_to(card, chunks[slot].span().first(want)));
      if (n < want) {
        return platform::fail("read back from device",
                              "device returned fewer bytes than the image length");
      }
      ++next_read;
    } else {
      while (!arrived[slot]) {
        const auto tag = TRY_STEP("read back from device", queue.next_done());
        arrived[static_cast<std::size_t>(tag)] = true;
      }
      arrived[slot] = false;
    }
    digest.update(chunks[slot].span().first(want));
    done += want;
    report.maybe(WriteStage::verify, done);
  }
  return {};
}

}  // namespace

platform::Result<std::size_t> read_up_to(device::ByteReader& stream,
                                         std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const std::size_t n = TRY(stream.read(buffer.subspan(filled)));
    if (n == 0) break;
    filled += n;
  }
  return filled;
}

platform::Result<std::optional<velmorad::VelmoradOutcome>> flash_image_to_device(
    device::CardDevice& card, device::ByteReader& image, std::uint64_t image_length, bool verify,
    const provision::ProvisionConfig& config, const ProgressCallback& progress,
    const WriterHooks& hooks) {
  Reporter report(progress, hooks, image_length);

  // 1. Block 0 stays in memory until the very end.
  AlignedBuffer block0(kChunkSize);
  const std::size_t b0 = TRY_STEP("read image", read_up_to(image, block0.span()));
  Sha256State image_digest;
  image_digest.update(block0.span().first(b0));

  // 2-3. The tail is zeroed first: stale backup GPT headers or old file-system signatures at
  // the card's end would otherwise survive a shorter image.
  const std::uint64_t size = TRY_STEP("seek to end of device", card.seek(SeekFrom::end(0)));
  if (size > kTailWipeSize) {
    TRY_STEP("seek to tail of device", card.seek(SeekFrom::start(size - kTailWipeSize)));
    AlignedBuffer zeros(kTailWipeSize);
    TRY_STEP("wipe tail of device", card.write_all(zeros.span()));
  }

  // 4-7. Everything behind block 0.
  // With a queue, one set of buffers serves the write and the read-back: the helper's memory
  // stays flat instead of growing by a second set.
  device::BlockQueue* queue = hooks.queued_io ? card.block_queue() : nullptr;
  std::vector<AlignedBuffer> chunks;
  std::optional<device::BuffersInUse> chunks_in_use;
  if (queue) {
    const std::size_t depth = std::max<std::size_t>(1, std::min(queue->depth(), kQueuedChunks));
    chunks.reserve(depth);
    std::vector<std::span<std::uint8_t>> spans;
    for (std::size_t i = 0; i < depth; ++i) spans.push_back(chunks.emplace_back(kQueuedChunkSize).span());
    chunks_in_use.emplace(*queue, spans);
  }
  std::unique_ptr<device::ReadAhead> image_reads =
      queue ? image.read_ahead(static_cast<unsigned>(chunks.size())) : nullptr;
  auto written_bytes =
      image_reads ? write_read_ahead(card, *queue, *image_reads, chunks, image_digest, report, b0)
      : queue     ? write_queued(card, *queue, chunks, image, image_digest, report, b0)
                  : write_in_turn(card, image, image_digest, report, b0);
  image_reads.reset();
  const std::uint64_t written_length = TRY(std::move(written_bytes));
  report.always(WriteStage::write, written_length);
  TRY_STEP("sync after write", card.sync());
  const Sha256State::Digest written = image_digest.finish();

  // 8. Read-back. Block 0 is compared from memory: the card does not hold it yet.
  if (verify) {
    // Without direct I/O the reads would be served from the pages just written.
    TRY_STEP("drop cache before verify", card.drop_cache());
    Sha256State readback_digest;
    readback_digest.update(block0.span().first(b0));
    report.always(WriteStage::verify, b0);
    const std::uint64_t rest = image_length > b0 ? image_length - b0 : 0;
    TRY(queue ? verify_queued(card, *queue, chunks, rest, readback_digest, report, b0)
              : verify_in_turn(card, rest, readback_digest, report, b0));
    report.always(WriteStage::verify, b0 + rest);
    if (readback_digest.finish() != written) return platform::fail(kVerificationFailed);
  }

  // 9-11. The boot partition, with the partition table taken from block 0 in memory. The
  // steps see the card only as far as the image reaches: what lies behind it is not the image's.
  if (progress) progress(WriteStage::customize, 0, 0);
  auto head = block0.span().first(b0);
  device::CardPrefix image_on_card(card, std::min(written_length, size));
  if (hooks.steps.customize) {
    TRY(hooks.steps.customize(image_on_card, head, config));
  }
  std::optional<velmorad::VelmoradOutcome> outcome;
  if (config.velmorad) {
    if (!hooks.steps.install_velmorad) {
      outcome = velmorad::VelmoradOutcome::skipped("this build cannot install velmorad on the card");
    } else {
      outcome = TRY(hooks.steps.install_velmorad(image_on_card, head, *config.velmorad));
    }
  }

  // 12. The first megabyte, last.
  TRY_STEP("seek to block 0", card.seek(SeekFrom::start(0)));
  TRY_STEP("write block 0", card.write_all(head));
  TRY_STEP("final sync", card.sync());
  return outcome;
}

}  // namespace flasher_core::engine
