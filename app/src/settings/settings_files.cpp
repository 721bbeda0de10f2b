// File handling of the settings store: private directory, flock, whole-file replacement.
#include "settings/settings_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform_files/unique_fd.hpp"

namespace velmora_flasher::settings {
namespace {

using Fd = platform::files::UniqueFd;

// 0 or the errno of the first failed write.
int write_all(int fd, std::string_view data) {
  // A write may take only part of the data: if 4 of 10 bytes go out, the view shrinks to the
  // remaining 6 and the loop goes on. Empty data returns 0 without a call.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A zero return sets no errno and would repeat forever, so it counts as an I/O error.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

std::string system_error_text(int error) {
  return std::strerror(error);
}

platform::Status create_private_directory(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  // Grows the path one component at a time, parents first: for /a/b it passes the root, then makes
  // /a, then /a/b.
  for (const auto& component : dir) {
    partial /= component;
    if (partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    // Saved at once, since the stat below may overwrite errno.
    int error = errno;
    struct stat st{};
    // mkdir reports EEXIST for whatever holds the name. stat follows links, so a link to a
    // directory is accepted as well.
    if (error == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // "File exists" would mislead here: the trouble is that the name is not a usable directory.
    if (error == EEXIST) error = ENOTDIR;
    return platform::fail("Failed to create config directory", system_error_text(error));
  }
  return {};
}

platform::Result<SettingsLock> SettingsLock::acquire(const std::filesystem::path& lock_path) {
  int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return platform::fail("Failed to open settings lock", system_error_text(errno));
  // The object owns the descriptor before the wait, so the failure return below closes it.
  SettingsLock lock(fd);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return platform::fail("Failed to lock settings", system_error_text(errno));
  }
  return lock;
}

platform::Result<FileRead> read_whole_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // Only ENOENT means missing; a file that exists but is empty comes back with `missing` false
    // and empty content.
    if (errno == ENOENT) return FileRead{.missing = true};
    return platform::fail("Failed to read settings", system_error_text(errno));
  }
  FileRead read;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::fail("Failed to read settings", system_error_text(errno));
    }
    if (n == 0) break;
    read.content.append(buffer, static_cast<std::size_t>(n));
  }
  return read;
}

platform::Status replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                              std::string_view content) {
  ::unlink(temp.c_str());
  // O_EXCL refuses any existing name, even a link, so the content goes into a newly created file.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return platform::fail("Failed to open settings for writing", system_error_text(errno));

  // The temporary file holds passwords: it goes away with any failure below.
  struct Remove {
    // A reference to the caller's path, which outlives this call.
    const std::filesystem::path& path;
    bool keep = false;
    ~Remove() {
      if (!keep) ::unlink(path.c_str());
    }
  } remove_temp{temp};

  // The umask may only narrow the mode; make it exactly owner read and write.
  if (::fchmod(fd.get(), 0600) != 0)
    return platform::fail("Failed to open settings for writing", system_error_text(errno));
  if (int error = write_all(fd.get(), content))
    return platform::fail("Failed to write settings", system_error_text(error));
  // On disk before the rename, so that a crash leaves the old file or the new one, not an empty one.
  if (::fsync(fd.get()) != 0) return platform::fail("Failed to write settings", system_error_text(errno));
  // Closed by hand because close can still report a failed write, and that must be known before
  // the rename replaces the old file.
  if (int error = fd.close_now()) return platform::fail("Failed to write settings", system_error_text(error));
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return platform::fail("Failed to save settings", system_error_text(errno));
  // After the rename the temporary name is gone; without this the destructor would unlink whatever
  // had taken that name since.
  remove_temp.keep = true;
  return {};
}

platform::Status write_private_copy(const std::filesystem::path& path, std::string_view content) {
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link, so the link's
  // target is not overwritten.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return platform::fail(system_error_text(errno));
  // The mode given to open applies only to a file it creates; an existing one is narrowed here,
  // before any content goes in.
  if (::fchmod(fd.get(), 0600) != 0) return platform::fail(system_error_text(errno));
  if (int error = write_all(fd.get(), content)) return platform::fail(system_error_text(error));
  if (::fsync(fd.get()) != 0) return platform::fail(system_error_text(errno));
  if (int error = fd.close_now()) return platform::fail(system_error_text(error));
  return {};
}

}  // namespace velmora_flasher::settings
