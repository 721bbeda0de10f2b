// The application's folders inside the XDG data and cache directories.
#include "flasher_ops/app_dirs/app_dirs.hpp"

#include "platform_paths/xdg.hpp"

namespace flasher_ops::app_dirs {

platform::Result<std::filesystem::path> backups_dir() {
  auto dir = platform::paths::app_data_dir(app_id);
  if (!dir) return platform::fail("This system has no data directory");
  return *dir / "backups";
}

platform::Result<std::filesystem::path> images_cache_dir() {
  auto dir = platform::paths::app_cache_dir(app_id);
  if (!dir) return platform::fail("This system has no cache directory");
  return *dir;
}

// Built on images_cache_dir(), whose error is passed on unchanged. The "images" part is only
// appended to the path, not created here, so a caller must not count on the folder being there.
platform::Result<std::filesystem::path> image_folder() {
  auto dir = images_cache_dir();
  if (!dir) return dir;
  return *dir / "images";
}

}  // namespace flasher_ops::app_dirs
