// The image writer. The card keeps its old first megabyte until everything behind it has been
// written, verified and customised, so an interrupted write never leaves a partition table
// that points at half an image.
#include <flasher_core/engine/image_writer.hpp>

#include <algorithm>
#include <cstring>

#include <flasher_core/device/aligned_buffer.hpp>
#include <flasher_core/device/card_prefix.hpp>

#include "sha256_state.hpp"

namespace flasher_core::engine {
namespace {

using device::AlignedBuffer;
using device::SeekFrom;
using Clock = std::chrono::steady_clock;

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

template <typename T>
platform::Result<T> step(const char* text, platform::Result<T> r) {
  if (!r) return platform::fail(text, r.error());
  return r;
}

platform::Status step(const char* text, platform::Status r) {
  if (!r) return platform::fail(text, r.error());
  return r;
}

}  // namespace

platform::Result<std::size_t> read_up_to(device::ByteReader& stream,
                                         std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto n = stream.read(buffer.subspan(filled));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    filled += *n;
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
  auto b0_read = step("read image", read_up_to(image, block0.span()));
  if (!b0_read) return std::unexpected(b0_read.error());
  const std::size_t b0 = *b0_read;
  Sha256State image_digest;
  image_digest.update(block0.span().first(b0));

  // 2-3. The tail is zeroed first: stale backup GPT headers or old file-system signatures at
  // the card's end would otherwise survive a shorter image.
  auto size = step("seek to end of device", card.seek(SeekFrom::end(0)));
  if (!size) return std::unexpected(size.error());
  if (*size > kTailWipeSize) {
    if (auto r = step("seek to tail of device", card.seek(SeekFrom::start(*size - kTailWipeSize)));
        !r) {
      return std::unexpected(r.error());
    }
    AlignedBuffer zeros(kTailWipeSize);
    if (auto r = step("wipe tail of device", card.write_all(zeros.span())); !r) {
      return std::unexpected(r.error());
    }
  }

  // 4-7. Everything behind block 0.
  if (auto r = step("seek past block 0", card.seek(SeekFrom::start(kChunkSize))); !r) {
    return std::unexpected(r.error());
  }
  AlignedBuffer chunk(kChunkSize);
  std::uint64_t done = b0;
  report.always(WriteStage::write, done);
  for (;;) {
    auto n = step("read image", read_up_to(image, chunk.span()));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    auto bytes = chunk.span().first(*n);
    image_digest.update(bytes);
    if (auto r = step("write to device", card.write_all(bytes)); !r) {
      return std::unexpected(r.error());
    }
    done += *n;
    report.maybe(WriteStage::write, done);
    if (*n < kChunkSize) break;
  }
  report.always(WriteStage::write, done);
  const std::uint64_t written_length = done;
  if (auto r = step("sync after write", card.sync()); !r) return std::unexpected(r.error());
  const Sha256State::Digest written = image_digest.finish();

  // 8. Read-back. Block 0 is compared from memory: the card does not hold it yet.
  if (verify) {
    // Without direct I/O the reads would be served from the pages just written.
    if (auto r = step("drop cache before verify", card.drop_cache()); !r) {
      return std::unexpected(r.error());
    }
    Sha256State readback_digest;
    readback_digest.update(block0.span().first(b0));
    if (auto r = step("seek for verify", card.seek(SeekFrom::start(kChunkSize))); !r) {
      return std::unexpected(r.error());
    }
    done = b0;
    report.always(WriteStage::verify, done);
    std::uint64_t remaining = image_length > b0 ? image_length - b0 : 0;
    while (remaining > 0) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunkSize));
      auto n = step("read back from device", read_up_to(card, chunk.span().first(want)));
      if (!n) return std::unexpected(n.error());
      if (*n < want) {
        return platform::fail("read back from device",
                              "device returned fewer bytes than the image length");
      }
      readback_digest.update(chunk.span().first(want));
      done += want;
      remaining -= want;
      report.maybe(WriteStage::verify, done);
    }
    report.always(WriteStage::verify, done);
    if (readback_digest.finish() != written) return platform::fail(kVerificationFailed);
  }

  // 9-11. The boot partition, with the partition table taken from block 0 in memory. The
  // steps see the card only as far as the image reaches: what lies behind it is not the image's.
  if (progress) progress(WriteStage::customize, 0, 0);
  auto head = block0.span().first(b0);
  device::CardPrefix image_on_card(card, std::min(written_length, *size));
  if (hooks.steps.customize) {
    if (auto r = hooks.steps.customize(image_on_card, head, config); !r) return std::unexpected(r.error());
  }
  std::optional<velmorad::VelmoradOutcome> outcome;
  if (config.velmorad) {
    if (!hooks.steps.install_velmorad) {
      outcome = velmorad::VelmoradOutcome::skipped("this build cannot install velmorad on the card");
    } else {
      auto installed = hooks.steps.install_velmorad(image_on_card, head, *config.velmorad);
      if (!installed) return std::unexpected(installed.error());
      outcome = std::move(*installed);
    }
  }

  // 12. The first megabyte, last.
  if (auto r = step("seek to block 0", card.seek(SeekFrom::start(0))); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = step("write block 0", card.write_all(head)); !r) return std::unexpected(r.error());
  if (auto r = step("final sync", card.sync()); !r) return std::unexpected(r.error());
  return outcome;
}

}  // namespace flasher_core::engine
