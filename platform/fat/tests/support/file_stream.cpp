// pread/pwrite on a region of a file.
#include "support/file_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace test_support {

// Serves reads and writes on one window of a file: positions count from the window's start and
// become file offsets by adding start_. Reads and writes share position_, move it by what the
// system really transferred, and are clipped at length_.
FileStream::FileStream(const std::string& path, std::uint64_t start, std::uint64_t length)
    : start_(start), length_(length) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("open " + path);
}

FileStream::~FileStream() { ::close(fd_); }

platform::Result<std::size_t> FileStream::read(std::span<std::uint8_t> buffer) {
  // The inner min keeps the subtraction from wrapping. With length_ 100, position_ 90 and a
  // 64-byte buffer, n is 10.
  const std::uint64_t n = std::min<std::uint64_t>(buffer.size(), length_ - std::min(length_, position_));
  if (n == 0) return 0;
  const ssize_t got = pread(fd_, buffer.data(), n, static_cast<off_t>(start_ + position_));
  if (got < 0) return platform::fail(std::strerror(errno));
  position_ += static_cast<std::uint64_t>(got);
  bytes_read += static_cast<std::uint64_t>(got);
  ++read_calls;
  return static_cast<std::size_t>(got);
}

platform::Result<std::size_t> FileStream::write(std::span<const std::uint8_t> data) {
  // A write that would cross the limit fails whole, before any byte goes out.
  if (bytes_written + data.size() > fail_writes_after) return platform::fail("Input/output error");
  const std::uint64_t n = std::min<std::uint64_t>(data.size(), length_ - std::min(length_, position_));
  if (n == 0) return 0;
  const ssize_t put = pwrite(fd_, data.data(), n, static_cast<off_t>(start_ + position_));
  if (put < 0) return platform::fail(std::strerror(errno));
  position_ += static_cast<std::uint64_t>(put);
  bytes_written += static_cast<std::uint64_t>(put);
  return static_cast<std::size_t>(put);
}

platform::Result<std::uint64_t> FileStream::seek(std::uint64_t position) {
  // Seeking to length_ itself is allowed; a read there returns 0.
  if (position > length_) return platform::fail("invalid seek");
  position_ = position;
  return position_;
}

}  // namespace test_support
