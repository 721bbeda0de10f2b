// Writing decoded image data, leaving holes for zero blocks.
#include "flash/sparse_write.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace flasher_ops::flash {
namespace {

// Writes a buffer to a descriptor, either whole or with its zero blocks left out. write_sparse
// alternates between gathering a run of non-zero blocks, which write_at writes as one range, and
// stepping over zero blocks without a system call. The comparison buffer here is one block long,
// so size must not exceed sparse_block_bytes.
bool all_zero(const std::uint8_t* data, std::size_t size) {
  static const std::uint8_t zeros[sparse_block_bytes] = {};
  return std::memcmp(data, zeros, size) == 0;
}

}  // namespace

platform::Status write_at(int fd, const std::uint8_t* data, std::size_t size, std::optional<std::uint64_t> offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = offset ? ::pwrite(fd, data + done, size - done, static_cast<off_t>(*offset + done))
                       : ::write(fd, data + done, size - done);
    // An interrupted call wrote nothing, so done is unchanged and the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::fail("Write error", std::strerror(errno));
    if (n == 0) return platform::fail("Write error: failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

platform::Status write_sparse(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  std::size_t pos = 0;
  while (pos < size) {
    std::size_t run_end = pos;
    while (run_end < size) {
      const std::size_t block = std::min(sparse_block_bytes, size - run_end);
      if (all_zero(data + run_end, block)) break;
      run_end += block;
    }
    if (run_end > pos) {
      // With blocks data, data, zero, data, this writes 8192 bytes at offset, then 4096 at offset
      // + 12288.
      if (auto status = write_at(fd, data + pos, run_end - pos, offset + pos); !status) return status;
      pos = run_end;
    }
    while (pos < size) {
      // The last block may be shorter than 4096 bytes and is skipped too if zero, so the file can
      // end before offset + size.
      const std::size_t block = std::min(sparse_block_bytes, size - pos);
      if (!all_zero(data + pos, block)) break;
      pos += block;
    }
  }
  return {};
}

}  // namespace flasher_ops::flash
