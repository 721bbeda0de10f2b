// The private staging directory for files that the root helper reads. Another user who could
// plant a symbolic link or own the directory could swap the image a root process writes to a
// card, so anything but our own real directory is refused.
#include "flasher_ops/validation/private_temp.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform_paths/xdg.hpp"

namespace flasher_ops::validation {

platform::Result<std::filesystem::path> private_temp_dir() {
  // One per user: a second user of the machine must not find the directory taken.
  const auto path = platform::paths::temp_dir() / fmt::format("velmora-flasher-{}", ::geteuid());
  std::error_code ec;
  // Only an existing directory (a link to one included: step three refuses it) counts as
  // created; a file or a dangling link in its place is a failure to create it.
  std::filesystem::create_directories(path, ec);
  if (ec) return platform::fail("Failed to create temp dir", ec.message());
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return platform::fail("Failed to stat temp dir", std::strerror(errno));
  if (!S_ISDIR(info.st_mode)) return platform::fail(fmt::format("{} is not a directory", path.string()));
  if (info.st_uid != ::geteuid()) {
    return platform::fail(fmt::format(
        "{} is owned by another user — refusing to stage a root-written image there", path.string()));
  }
  if (::chmod(path.c_str(), 0700) != 0) return platform::fail("Failed to lock down temp dir", std::strerror(errno));
  return path;
}

}  // namespace flasher_ops::validation
