// Capped reads of regular files.
#include "platform_files/read_regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform_files/unique_fd.hpp"

namespace platform::files {

// Reads a file through its descriptor in pieces of up to 64 KiB and stops once the content proves
// longer than the limit. The path version opens and delegates, and its UniqueFd closes the
// descriptor on return.
platform::Result<RegularFileRead> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return platform::fail(std::strerror(errno));
  return read_open_regular_file(fd.get(), max_bytes);
}

platform::Result<RegularFileRead> read_open_regular_file(int fd, std::size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return platform::fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return platform::fail("not a regular file");

  RegularFileRead result;
  // The size is only a hint (the file may grow while we read); the limit is enforced on what
  // the reads return.
  result.bytes.reserve(std::min(static_cast<std::size_t>(st.st_size), max_bytes));
  char buffer[65536];
  while (true) {
    const std::size_t room = max_bytes - result.bytes.size();
    // One byte more than the room tells an exact fit from a file that is too long: with limit 3,
    // "abcd" can return 4 bytes and is refused. Comparing room first keeps room + 1 from wrapping
    // at SIZE_MAX.
    const std::size_t want = room >= sizeof buffer ? sizeof buffer : room + 1;
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::fail(std::strerror(errno));
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > room) {
      result.bytes.clear();
      result.too_large = true;
      break;
    }
    result.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return result;
}

}  // namespace platform::files
