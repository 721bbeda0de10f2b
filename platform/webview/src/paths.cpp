// The per-user directories named after the application identifier.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>

#include "core.hpp"
#include "platform_core/try.hpp"
#include "platform_webview/app_handle.hpp"

namespace platform::webview {
namespace {

// HOME wins if it is an absolute path; otherwise the user's entry in the password database is
// used, under the same condition. An unset, empty or relative HOME therefore falls through to the
// second step.
platform::Result<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return std::filesystem::path(home);
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') {
    return std::filesystem::path(pw->pw_dir);
  }
  return platform::fail("Cannot find the home directory: HOME is not set");
}

// XDG base directories must be absolute; a relative value is ignored, as the rules say.
platform::Result<std::filesystem::path> base_dir(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value && *value == '/') {
    return std::filesystem::path(value);
  }
  // The home directory is looked up only when the variable gave nothing, so a missing home is no
  // error while the XDG variable is set.
  auto home = TRY(home_dir());
  return home / fallback;
}

// Builds the path without creating it. With HOME=/home/u, no XDG_CONFIG_HOME and the identifier
// "org.example.app", config_dir gives /home/u/.config/org.example.app.
platform::Result<std::filesystem::path> app_dir(const detail::Core& core, const char* variable,
                                                const char* fallback) {
  // Joining an empty identifier would yield the shared base directory itself, and the application
  // would treat everyone's files as its own.
  if (core.context.identifier.empty()) return platform::fail("The application has no identifier");
  auto base = base_dir(variable, fallback);
  if (!base) return base;
  return *base / core.context.identifier;
}

}  // namespace

platform::Result<std::filesystem::path> AppHandle::config_dir() const {
  return app_dir(*core_, "XDG_CONFIG_HOME", ".config");
}
platform::Result<std::filesystem::path> AppHandle::data_dir() const {
  return app_dir(*core_, "XDG_DATA_HOME", ".local/share");
}
platform::Result<std::filesystem::path> AppHandle::cache_dir() const {
  return app_dir(*core_, "XDG_CACHE_HOME", ".cache");
}

}  // namespace platform::webview
