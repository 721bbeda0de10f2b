// The file operations of the settings store: the private configuration directory, the lock
// file that serialises updates between processes, and replacing a file whole through an
// exclusively created temporary file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform_core/result.hpp"
#include "platform_files/unique_fd.hpp"

namespace velmora_flasher::settings {

// Creates the directory and its missing parents with mode 0700: the settings hold WiFi and
// device passwords and auth keys. An existing directory is left as it is.
platform::Status create_private_directory(const std::filesystem::path& dir);

// An exclusive flock on the lock file, held for the life of this object and released by
// closing the descriptor (so a process that dies releases it too).
class SettingsLock {
 public:
  // Opens (creating, never truncating) and locks; waits while another process holds it.
  static platform::Result<SettingsLock> acquire(const std::filesystem::path& lock_path);

  SettingsLock(SettingsLock&&) noexcept = default;
  SettingsLock& operator=(SettingsLock&&) noexcept = default;

 private:
  explicit SettingsLock(int fd) : fd_(fd) {}
  platform::files::UniqueFd fd_;
};

// Whole-file read. A missing file is not an error (`missing` is set); every other failure is
// "Failed to read settings: " with the system's text.
struct FileRead {
  bool missing = false;
  std::string content;
};
platform::Result<FileRead> read_whole_file(const std::filesystem::path& path);

// Writes `content` to `temp` (removed first, then created exclusively with mode 0600) and
// renames it over `target`. The error texts are the store's own; `temp` does not outlive a
// failure.
platform::Status replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                              std::string_view content);

// Writes `content` to `path` with mode 0600, replacing what is there (used to keep a copy of
// settings that could not be read).
platform::Status write_private_copy(const std::filesystem::path& path, std::string_view content);

// strerror text of an errno value.
std::string system_error_text(int error);

}  // namespace velmora_flasher::settings
