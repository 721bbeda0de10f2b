// Image files read ahead on a ring.
#include "file_read_ahead.hpp"

#include <cerrno>
#include <unistd.h>

#include "sys_error.hpp"

namespace flasher_core::device {

// Keeps up to depth file reads under way at consecutive offsets and hands them back as they
// complete, in whatever order that is. Queueing takes a free slot and gives the ring the slot's
// index as tag, while the caller's tag waits in the slot until next_done returns it. The buffers
// belong to the caller and must stay valid until their read is collected or drained.
RingReadAhead::RingReadAhead(int fd, std::unique_ptr<TransferRing> ring, unsigned depth,
                             std::uint64_t start)
    : fd_(fd), ring_(std::move(ring)), slots_(depth), next_offset_(start) {}

// The kernel may still be writing into the callers' buffers, so queued reads are waited for before
// the ring goes away.
RingReadAhead::~RingReadAhead() { drain(); }

platform::Status RingReadAhead::queue_next(std::span<std::uint8_t> buffer, std::uint64_t tag) {
  std::size_t slot = 0;
  while (slot < slots_.size() && slots_[slot].busy) ++slot;
  if (slot == slots_.size()) return platform::fail("too many reads queued");
  // Slot and offset are updated only after the ring accepts the read, so a refused one leaves no
  // gap in the sequence and can be queued again.
  if (auto submitted = ring_->submit_read(next_offset_, buffer, slot); !submitted) {
    return platform::fail(sys_error_text(submitted.error()));
  }
  slots_[slot] = Read{true, next_offset_, buffer, tag};
  next_offset_ += buffer.size();
  ++in_flight_;
  return {};
}

platform::Result<ReadAhead::Done> RingReadAhead::next_done() {
  if (in_flight_ == 0) return platform::fail("no queued read to wait for");
  auto completion = ring_->wait();
  if (!completion) return platform::fail(sys_error_text(completion.error()));
  const auto slot = static_cast<std::size_t>(completion->tag);
  if (slot >= slots_.size() || !slots_[slot].busy) {
    return platform::fail("the system completed an unknown read");
  }
  // The slot is copied and freed before the result is judged, so a failed read also gives up its
  // place and in_flight_ stays correct.
  Read read = slots_[slot];
  slots_[slot].busy = false;
  --in_flight_;

  // After -EINTR or -EAGAIN this stays 0, and the loop below performs the whole read itself.
  std::size_t moved = 0;
  if (completion->result >= 0) {
    moved = static_cast<std::size_t>(completion->result);
  } else if (completion->result != -EINTR && completion->result != -EAGAIN) {
    return platform::fail(sys_error_text(static_cast<int>(-completion->result)));
  }
  // A short read is the end of the file only when a read from where it stopped finds nothing.
  while (moved < read.buffer.size()) {
    // If 8192 bytes were asked at offset 4096 and the ring delivered 4096, this asks for the other
    // 4096 at offset 8192.
    ssize_t n = ::pread(fd_, read.buffer.data() + moved, read.buffer.size() - moved,
                        static_cast<off_t>(read.offset + moved));
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::fail(sys_error_text(errno));
    }
    // End of file: the caller sees it as a moved count smaller than its buffer.
    if (n == 0) break;
    moved += static_cast<std::size_t>(n);
  }
  return Done{read.tag, moved};
}

// Waits the queued reads out and drops their results; short ones are not completed and their tags
// are not reported.
void RingReadAhead::drain() {
  while (in_flight_ > 0) {
    auto completion = ring_->wait();
    if (!completion) return;  // the ring itself failed: nothing more will complete
    const auto slot = static_cast<std::size_t>(completion->tag);
    if (slot < slots_.size() && slots_[slot].busy) {
      slots_[slot].busy = false;
      --in_flight_;
    }
  }
}

}  // namespace flasher_core::device
