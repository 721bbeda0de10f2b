// Sends a growing file's data to the disk as it arrives, a window behind the write position,
// so that durability costs no second pass over the whole file at the end: the final
// fdatasync then has only the last window left to write.
#pragma once

#include <fcntl.h>

#include <cstdint>

namespace flasher_ops::download {

class WritebackBehind {
 public:
  static constexpr std::uint64_t kWindow = 8u << 20;

  // The file already holds `from` bytes (a resumed download): they are not written again.
  void start_at(std::uint64_t from) { queued_ = waited_ = from; }

  // The file now ends at `end`. Each full window is queued for writing without waiting; the
  // window before it is waited for, which keeps the dirty pages to about two windows. The
  // calls are advice: a failure here shows up in the final fdatasync.
  void wrote(int fd, std::uint64_t end) {
    if (end < queued_ + kWindow) return;
    ::sync_file_range(fd, static_cast<off64_t>(queued_), static_cast<off64_t>(end - queued_),
                      SYNC_FILE_RANGE_WRITE);
    if (queued_ > waited_) {
      ::sync_file_range(fd, static_cast<off64_t>(waited_), static_cast<off64_t>(queued_ - waited_),
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      waited_ = queued_;
    }
    queued_ = end;
  }

 private:
  std::uint64_t queued_ = 0;  // written out up to here, or on its way
  std::uint64_t waited_ = 0;  // on the disk up to here
};

}  // namespace flasher_ops::download
