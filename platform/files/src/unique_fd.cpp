// Owned file descriptors.
#include "platform_files/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace platform::files {

// Passes a descriptor between owners and closes it; -1 marks an owner that holds nothing, so a
// later reset or destructor does not close the number again.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close_now() noexcept {
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

}  // namespace platform::files
