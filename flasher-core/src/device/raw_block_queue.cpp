// Queued transfers on the raw device.
#include "raw_block_queue.hpp"

#include <cerrno>
#include <cstring>

#include <flasher_core/device/aligned_buffer.hpp>
#include <flasher_core/device/raw_device.hpp>

#include "sys_error.hpp"
#include <platform_core/try.hpp>

namespace flasher_core::device {

// Runs block reads and writes through a ring, with at most depth of them in flight. Both kinds
// pass through queue(), which checks them, claims a slot and uses its index as the ring's tag;
// next_done() maps a completion back to its slot, lets finish() complete any remainder and returns
// the caller's tag. Completions may arrive in any order. The file, the size behind end_ and the
// callers' buffers must outlive the transfers.
RawBlockQueue::RawBlockQueue(DeviceFile& file, std::unique_ptr<TransferRing> ring, unsigned depth,
                             const std::uint64_t& end)
    : file_(file), ring_(std::move(ring)), depth_(depth), end_(end), slots_(depth), busy_(depth) {}

// Members are destroyed after this body, so the ring still exists while the last transfers are
// waited for.
RawBlockQueue::~RawBlockQueue() { drain(); }

// The remaining room is compared instead of offset + length, which could wrap. With 4096-byte
// blocks and a size of 10000, offset 4096 with length 4096 fits, but offset 8192 leaves only 1808
// bytes and is refused.
bool RawBlockQueue::accepts(std::uint64_t offset, std::size_t length) const {
  return length > 0 && offset % kDeviceBlock == 0 && length % kDeviceBlock == 0 &&
         offset <= end_ && length <= end_ - offset;
}

platform::Status RawBlockQueue::queue_write(std::uint64_t offset,
                                            std::span<const std::uint8_t> data,
                                            std::uint64_t tag) {
  // The ring only reads from a write's buffer; the span is kept mutable for the shared record.
  auto bytes = std::span<std::uint8_t>(const_cast<std::uint8_t*>(data.data()), data.size());
  return queue(Transfer{true, offset, bytes, tag});
}

platform::Status RawBlockQueue::queue_read(std::uint64_t offset, std::span<std::uint8_t> buffer,
                                           std::uint64_t tag) {
  return queue(Transfer{false, offset, buffer, tag});
}

// Refuses what accepts() refuses, and also a misaligned buffer address, which accepts() cannot
// see. Nothing is recorded unless the ring takes the transfer, so after an error the slot is still
// free.
platform::Status RawBlockQueue::queue(Transfer transfer) {
  if (!accepts(transfer.offset, transfer.bytes.size()) || !is_io_aligned(transfer.bytes.data())) {
    return platform::fail("a queued transfer must be whole aligned blocks inside the device");
  }
  std::size_t slot = 0;
  while (slot < depth_ && busy_[slot]) ++slot;
  if (slot == depth_) return platform::fail("too many transfers queued");
  auto submitted = transfer.write ? ring_->submit_write(transfer.offset, transfer.bytes, slot)
                                  : ring_->submit_read(transfer.offset, transfer.bytes, slot);
  if (!submitted) return platform::fail(sys_error_text(submitted.error()));
  slots_[slot] = transfer;
  busy_[slot] = true;
  ++in_flight_;
  return {};
}

// Brings a transfer to its full length after the ring is done with it. If 4096 of 8192 bytes were
// moved, the loop handles the other 4096 at t.offset + 4096 through the file.
platform::Status RawBlockQueue::finish(const Transfer& t, std::int64_t result) {
  std::size_t moved = 0;
  if (result < 0) {
    // Interrupted or refused for the moment: the same transfer goes through ordinary I/O.
    if (result != -EINTR && result != -EAGAIN) {
      return platform::fail(sys_error_text(static_cast<int>(-result)));
    }
  } else {
    moved = static_cast<std::size_t>(result);
  }
  while (moved < t.bytes.size()) {
    auto rest = t.bytes.subspan(moved);
    auto n = t.write ? file_.write_at(t.offset + moved, rest) : file_.read_at(t.offset + moved, rest);
    if (!n) return platform::fail(sys_error_text(n.error()));
    if (*n == 0) {
      // A write that makes no progress cannot be completed, whereas a read has a defined answer
      // below.
      if (t.write) return platform::fail("failed to write whole buffer");
      // Past the device's end reads as zeros, as for ordinary reads.
      std::memset(rest.data(), 0, rest.size());
      break;
    }
    moved += *n;
  }
  return {};
}

platform::Result<std::uint64_t> RawBlockQueue::next_done() {
  if (in_flight_ == 0) return platform::fail("no queued transfer to wait for");
  auto done = ring_->wait();
  if (!done) return platform::fail(sys_error_text(done.error()));
  const std::size_t slot = static_cast<std::size_t>(done->tag);
  if (slot >= depth_ || !busy_[slot]) return platform::fail("the system completed an unknown transfer");
  // The slot is released before finish() runs, so a failed transfer does not occupy it. The caller
  // then gets the error without the tag.
  busy_[slot] = false;
  --in_flight_;
  const Transfer transfer = slots_[slot];
  TRY(finish(transfer, done->result));
  return transfer.tag;
}

// Draining first means no transfer is in flight while the registered set changes. Drained results
// are discarded, so a caller that needs them must collect them with next_done() beforehand. A
// refused registration is ignored because transfers work from unregistered buffers too.
void RawBlockQueue::use_buffers(std::span<const std::span<std::uint8_t>> buffers) {
  drain();
  (void)ring_->register_buffers(buffers);
}

void RawBlockQueue::release_buffers() {
  drain();
  ring_->release_buffers();
}

// Only completions that match a busy slot lower the count. Failed or partial transfers are neither
// reported nor completed here.
void RawBlockQueue::drain() {
  while (in_flight_ > 0) {
    auto done = ring_->wait();
    if (!done) return;  // the ring itself failed: nothing more will complete
    const std::size_t slot = static_cast<std::size_t>(done->tag);
    if (slot < depth_ && busy_[slot]) {
      busy_[slot] = false;
      --in_flight_;
    }
  }
}

}  // namespace flasher_core::device
