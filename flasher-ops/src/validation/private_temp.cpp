// The private staging directory for files that the root helper reads. Another user who could
// plant a symbolic link or own the directory could swap the image a root process writes to a
// card, so anything but our own real directory is refused; and since a folder anyone may
// create (such as one in /tmp) could be taken first to lock the operator out, it lies in the
// operator's own cache directory.
#include "flasher_ops/validation/private_temp.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "flasher_ops/app_dirs/app_dirs.hpp"
#include "flasher_ops/validation/random_names.hpp"

namespace flasher_ops::validation {

platform::Result<std::filesystem::path> private_temp_dir() {
  auto cache = app_dirs::images_cache_dir();
  if (!cache) return platform::fail("Failed to create temp dir", cache.error());
  const auto path = *cache / kPrivateTempFolder;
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

std::filesystem::path private_image_path(const std::filesystem::path& dir) {
  return dir / fmt::format("velmora-image-{}.img", random_bytes(8));
}

}  // namespace flasher_ops::validation
