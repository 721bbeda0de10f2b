// Descriptor-backed device file: positioned reads and writes, size, sync and cache dropping.
#include <flasher_core/device/device_file.hpp>

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <flasher_core/device/transfer_ring.hpp>

#include "sys_error.hpp"

namespace flasher_core::device {

// Wraps a descriptor, closed on destruction, whose reads and writes each carry their own offset,
// so no file position is shared between calls. Failures come back as errno values; only opening
// turns them into text. open_device_file tries direct I/O first if asked, and the resulting
// direct_ flag decides whether a transfer ring may be opened.
FdDeviceFile::FdDeviceFile(int fd, bool direct) : fd_(fd), direct_(direct) {}

FdDeviceFile::~FdDeviceFile() {
  if (fd_ >= 0) ::close(fd_);
}

SysResult<std::size_t> FdDeviceFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  for (;;) {
    ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    // A signal that arrives before any byte was moved is no failure, so the same call is repeated.
    if (errno != EINTR) return std::unexpected(errno);
  }
}

SysResult<std::size_t> FdDeviceFile::write_at(std::uint64_t offset,
                                              std::span<const std::uint8_t> data) {
  for (;;) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// Seeking to the end also gives the size of a block device, for which fstat reports no length.
// This moves the descriptor's position, which pread and pwrite ignore.
SysResult<std::uint64_t> FdDeviceFile::size() {
  off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) return std::unexpected(errno);
  return static_cast<std::uint64_t>(end);
}

SysResult<void> FdDeviceFile::sync() {
  if (::fsync(fd_) != 0) return std::unexpected(errno);
  return {};
}

SysResult<void> FdDeviceFile::drop_cache() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(errno);
  if (S_ISBLK(st.st_mode)) {
    // Writes back and then invalidates the block device's buffer cache.
    if (::ioctl(fd_, BLKFLSBUF, 0) != 0) return std::unexpected(errno);
    return {};
  }
  // Dirty pages are not dropped, so they go to the medium first.
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != ENOTTY) return std::unexpected(errno);
  // A length of 0 means up to the end of the file. posix_fadvise returns its error number and
  // leaves errno alone, so rc is what gets reported.
  int rc = ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
  if (rc != 0) return std::unexpected(rc);
  return {};
}

// The base answer is no ring; callers must expect null.
std::unique_ptr<TransferRing> DeviceFile::open_ring(unsigned) { return nullptr; }

std::unique_ptr<TransferRing> FdDeviceFile::open_ring(unsigned depth) {
  // Descriptors opened without O_DIRECT get no ring, so their transfers stay on read_at and
  // write_at.
  if (!direct_) return nullptr;
  return open_uring(fd_, depth);
}

platform::Result<std::unique_ptr<FdDeviceFile>> open_device_file(const std::string& path,
                                                                  OpenOptions options) {
  if (options.try_direct) {
    int fd = ::open(path.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    // Any failure of the direct open falls through to an ordinary one, and only that second
    // attempt's errno reaches the caller.
    if (fd >= 0) return std::make_unique<FdDeviceFile>(fd, true);
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return platform::fail(sys_error_text(errno));
  return std::make_unique<FdDeviceFile>(fd, false);
}

}  // namespace flasher_core::device
