// Several whole-block transfers in flight on one card at once, so that the writer can hash one
// buffer while the device is busy with others. Only cards with asynchronous direct I/O have one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <platform_core/result.hpp>

namespace flasher_core::device {

class BlockQueue {
 public:
  virtual ~BlockQueue() = default;

  // How many transfers may be queued at once.
  virtual std::size_t depth() const = 0;
  // Whether `length` bytes at `offset` can be queued: whole device blocks inside the device.
  // Anything else goes through the card's ordinary read and write.
  virtual bool accepts(std::uint64_t offset, std::size_t length) const = 0;

  // The buffer must be io-aligned and stay untouched until its tag comes back from next_done.
  virtual platform::Status queue_write(std::uint64_t offset, std::span<const std::uint8_t> data,
                                       std::uint64_t tag) = 0;
  virtual platform::Status queue_read(std::uint64_t offset, std::span<std::uint8_t> buffer,
                                      std::uint64_t tag) = 0;
  // Waits until one queued transfer has moved all its bytes and returns its tag; transfers
  // finish in any order. A failed transfer is the error.
  virtual platform::Result<std::uint64_t> next_done() = 0;
  // Transfers queued and not yet returned by next_done.
  virtual std::size_t in_flight() const = 0;
  // Waits for every queued transfer, whatever its outcome: afterwards no buffer is in use.
  virtual void drain() = 0;

  // The buffers that the transfers to come will use. A queue may prepare them once (the raw
  // device pins their pages) so that each transfer costs less. Waits for anything in flight.
  virtual void use_buffers(std::span<const std::span<std::uint8_t>> buffers) { (void)buffers; }
  // Undoes use_buffers; must come before those buffers are freed. Waits for anything in flight.
  virtual void release_buffers() {}
};

// Hands buffers to a queue for as long as the scope lasts. Declare it after the buffers.
class BuffersInUse {
 public:
  BuffersInUse(BlockQueue& queue, std::span<const std::span<std::uint8_t>> buffers) : queue_(queue) {
    queue_.use_buffers(buffers);
  }
  ~BuffersInUse() { queue_.release_buffers(); }
  BuffersInUse(const BuffersInUse&) = delete;
  BuffersInUse& operator=(const BuffersInUse&) = delete;

 private:
  BlockQueue& queue_;
};

// Drains a queue (of card transfers, or of image reads) when the scope ends, so that an early
// return never leaves the device writing from, or reading into, a buffer that is about to be
// freed. Declare it after the buffers.
template <typename Queue>
class DrainOnExit {
 public:
  explicit DrainOnExit(Queue& queue) : queue_(queue) {}
  ~DrainOnExit() { queue_.drain(); }
  DrainOnExit(const DrainOnExit&) = delete;
  DrainOnExit& operator=(const DrainOnExit&) = delete;

 private:
  Queue& queue_;
};

}  // namespace flasher_core::device
