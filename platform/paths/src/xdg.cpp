// XDG Base Directory lookups. Only the environment and the password database are consulted.
#include "platform_paths/xdg.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace platform::paths {
namespace {

// Finds per-user directories by trying an environment variable first and a fallback second. The
// three XDG lookups share one helper, which falls back to a folder under the home directory; that
// in turn comes from HOME or the password database. Values are copied out of the environment at
// once, and an unset variable stays distinct from an empty one, though the callers here treat both
// as missing.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Looks up the effective user and gives nothing when there is no entry, no home in it, or the
// lookup fails.
std::optional<std::filesystem::path> password_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when it has no limit to report, so a size of 16384 stands in.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer was too small. It doubles until it holds at least 1 MiB, after which
    // ERANGE counts as failure and the loop ends.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A user without an entry gives rc 0 and a null found, so both must be tested.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return std::nullopt;
    }
    // pw_dir points into buffer, so the path has to copy it before the buffer is destroyed.
    return std::filesystem::path(found->pw_dir);
  }
}

// An XDG variable counts only when it holds an absolute path; an empty or relative value is
// ignored, as the conventions ask.
platform::Result<std::filesystem::path> xdg_dir(const char* variable, const char* fallback,
                                                const char* missing) {
  if (auto value = env(variable); value && !value->empty() && value->front() == '/') {
    return std::filesystem::path(*value);
  }
  auto home = home_dir();
  // Replaces the home directory error with the one for the directory that was asked for.
  if (!home) return platform::fail(missing);
  return *home / fallback;
}

}  // namespace

platform::Result<std::filesystem::path> home_dir() {
  if (auto home = env("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  if (auto home = password_home()) return *home;
  return platform::fail("This system has no home directory");
}

platform::Result<std::filesystem::path> data_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share", "This system has no data directory");
}

platform::Result<std::filesystem::path> cache_dir() {
  return xdg_dir("XDG_CACHE_HOME", ".cache", "This system has no cache directory");
}

platform::Result<std::filesystem::path> config_dir() {
  return xdg_dir("XDG_CONFIG_HOME", ".config", "This system has no config directory");
}

platform::Result<std::filesystem::path> app_data_dir(std::string_view app_id) {
  auto dir = data_dir();
  if (!dir) return dir;
  return *dir / app_id;
}

platform::Result<std::filesystem::path> app_cache_dir(std::string_view app_id) {
  auto dir = cache_dir();
  if (!dir) return dir;
  return *dir / app_id;
}

platform::Result<std::filesystem::path> app_config_dir(std::string_view app_id) {
  auto dir = config_dir();
  if (!dir) return dir;
  return *dir / app_id;
}

std::filesystem::path temp_dir() {
  // Unlike the XDG variables, a relative value is accepted here.
  if (auto value = env("TMPDIR"); value && !value->empty()) return std::filesystem::path(*value);
  return "/tmp";
}

}  // namespace platform::paths
