// Positioned transfers on one descriptor that complete asynchronously and in any order, as the
// system reports them: each completion carries the byte count or the negated errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <flasher_core/device/device_file.hpp>

namespace flasher_core::device {

class TransferRing {
 public:
  struct Completion {
    std::uint64_t tag = 0;
    std::int64_t result = 0;  // bytes moved, or -errno
  };

  virtual ~TransferRing() = default;
  virtual SysResult<void> submit_write(std::uint64_t offset, std::span<const std::uint8_t> data,
                                       std::uint64_t tag) = 0;
  virtual SysResult<void> submit_read(std::uint64_t offset, std::span<std::uint8_t> buffer,
                                      std::uint64_t tag) = 0;
  // Pins these buffers once, so that transfers inside them skip pinning their pages each time.
  // False when the system refuses (a locked-memory limit): transfers then work as before.
  // Nothing may be in flight while buffers are registered or released.
  virtual bool register_buffers(std::span<const std::span<std::uint8_t>> buffers) = 0;
  virtual void release_buffers() = 0;
  // Blocks until a submitted transfer completes.
  virtual SysResult<Completion> wait() = 0;
};

// How the ring starts each transfer.
enum class RingWork {
  // Where the transfer can start at once: direct I/O, which the device then moves by itself.
  in_submitter,
  // On the kernel's workers: a buffered read would otherwise copy from the page cache on the
  // submitting thread, inside the submit call, and hide nothing behind its own work.
  on_kernel_workers,
};

// An io_uring on `fd` with room for `depth` transfers, or null when the kernel or a sandbox
// refuses io_uring: the caller then keeps to ordinary positioned I/O.
std::unique_ptr<TransferRing> open_uring(int fd, unsigned depth,
                                         RingWork work = RingWork::in_submitter);

}  // namespace flasher_core::device
