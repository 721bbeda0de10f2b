// Image files used as cards, and files read as the writer's image stream.
#include <flasher_core/device/file_card_device.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <utility>

#include <flasher_core/device/transfer_ring.hpp>

#include "file_read_ahead.hpp"
#include "sys_error.hpp"

namespace flasher_core::device {
namespace {

// Reads and writes files at the descriptor's own position, so successive calls continue where the
// last one stopped. One class opens a file for reading and writing as a card, the other opens it
// read-only and can also hand out a ring-based read-ahead. Both share this helper, which repeats
// interrupted calls and may return fewer bytes than asked, with 0 at the end.
platform::Result<std::size_t> read_fd(int fd, std::span<std::uint8_t> buffer) {
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return platform::fail(sys_error_text(errno));
  }
}

}  // namespace

platform::Result<FileCardDevice> FileCardDevice::open(const std::string& path) {
  // Without O_CREAT a missing file is an error and is not created.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return platform::fail(sys_error_text(errno));
  return FileCardDevice(fd);
}

platform::Result<std::size_t> FileCardDevice::read(std::span<std::uint8_t> buffer) {
  return read_fd(fd_.get(), buffer);
}

platform::Result<std::size_t> FileCardDevice::write(std::span<const std::uint8_t> data) {
  for (;;) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return platform::fail(sys_error_text(errno));
  }
}

platform::Result<std::uint64_t> FileCardDevice::seek(SeekFrom target) {
  off_t result = -1;
  switch (target.origin) {
    case SeekFrom::Origin::start:
      // A larger value would turn negative in the cast to off_t, so it is refused before lseek
      // sees it.
      if (target.position > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return platform::fail("seek to a negative position");
      }
      result = ::lseek(fd_.get(), static_cast<off_t>(target.position), SEEK_SET);
      break;
    case SeekFrom::Origin::current:
      result = ::lseek(fd_.get(), static_cast<off_t>(target.offset), SEEK_CUR);
      break;
    case SeekFrom::Origin::end:
      result = ::lseek(fd_.get(), static_cast<off_t>(target.offset), SEEK_END);
      break;
  }
  if (result < 0) {
    // For these three origins lseek reports EINVAL when the resulting position would be negative,
    // for example offset -10 from position 4.
    if (errno == EINVAL) return platform::fail("seek to a negative position");
    return platform::fail(sys_error_text(errno));
  }
  return static_cast<std::uint64_t>(result);
}

platform::Status FileCardDevice::sync() {
  if (::fsync(fd_.get()) != 0) return platform::fail(sys_error_text(errno));
  return {};
}

platform::Result<FileReader> FileReader::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::fail(sys_error_text(errno));
  return FileReader(fd);
}

platform::Result<std::size_t> FileReader::read(std::span<std::uint8_t> buffer) {
  return read_fd(fd_.get(), buffer);
}

// Returns null whenever reading ahead is impossible, and the caller then goes on with read(). The
// descriptor's position is only looked up: the queued reads name their own offsets, so it stays at
// the starting point however much is read ahead.
std::unique_ptr<ReadAhead> FileReader::read_ahead(unsigned depth) {
  struct stat st {};
  // Only a regular file can be read at chosen offsets with a length known beforehand; pipes and
  // devices are turned away.
  if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const off_t start = ::lseek(fd_.get(), 0, SEEK_CUR);
  if (start < 0) return nullptr;
  // Kernel workers keep a queued read from being carried out inside the submitting call, which
  // would hold the caller up.
  auto ring = open_uring(fd_.get(), depth, RingWork::on_kernel_workers);
  if (!ring) return nullptr;
  return std::make_unique<RingReadAhead>(fd_.get(), std::move(ring), depth,
                                         static_cast<std::uint64_t>(start));
}

// Taken from fstat rather than by seeking to the end, so the read position is not disturbed.
platform::Result<std::uint64_t> FileReader::length() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return platform::fail(sys_error_text(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace flasher_core::device
