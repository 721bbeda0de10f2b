// The image stream read ahead of its use: the next pieces of the stream are on their way into
// buffers while the writer hashes the piece before them. Only image files have one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <platform_core/result.hpp>

namespace flasher_core::device {

class ReadAhead {
 public:
  struct Done {
    std::uint64_t tag = 0;
    std::size_t bytes = 0;  // fewer than the buffer holds only at the end of the stream
  };

  virtual ~ReadAhead() = default;

  // How many reads may be queued at once.
  virtual std::size_t depth() const = 0;
  // Queues a read of the stream's next buffer.size() bytes, after those of every read queued
  // before it. The buffer must stay untouched until its tag comes back from next_done.
  virtual platform::Status queue_next(std::span<std::uint8_t> buffer, std::uint64_t tag) = 0;
  // Waits until one queued read is complete; reads finish in any order.
  virtual platform::Result<Done> next_done() = 0;
  virtual std::size_t in_flight() const = 0;
  // Waits for every queued read, whatever its outcome: afterwards no buffer is in use.
  virtual void drain() = 0;
};

}  // namespace flasher_core::device
