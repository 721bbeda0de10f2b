// The settings store's operations: locate, read, read-modify-write under the lock.
#include "settings/settings_store.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform_core/try.hpp"
#include "platform_paths/xdg.hpp"
#include "settings/settings_files.hpp"
#include "settings/settings_json.hpp"

namespace velmora_flasher::settings {
namespace {

std::filesystem::path sibling(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  out += suffix;
  return out;
}

// The record as an update must see it. Only a missing file is the default record; a file
// that exists but cannot be read fails the update, so that a good file is never replaced by
// defaults. Content that is not a settings record reads as the default record and is handed
// back so that it can be kept aside before the file is replaced.
struct Current {
  Settings settings;
  std::optional<std::string> damaged_content;
};

platform::Result<Current> load_for_update(const std::filesystem::path& path) {
  auto read = TRY(read_whole_file(path));
  if (read.missing) return Current{};
  auto parsed = settings_from_text(read.content);
  if (!parsed) return Current{.damaged_content = std::move(read.content)};
  return Current{.settings = std::move(*parsed)};
}

}  // namespace

std::string new_install_id() {
  unsigned char bytes[8];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // An identifier that is not random would link installations together; better to stop.
      std::fputs("fatal error: OS randomness\n", stderr);
      std::abort();
    }
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

Settings load_settings(const std::filesystem::path& path) {
  auto read = read_whole_file(path);
  if (!read || read->missing) return Settings{};
  auto parsed = settings_from_text(read->content);
  return parsed ? std::move(*parsed) : Settings{};
}

SettingsStore::SettingsStore(ConfigDirSource config_dir, std::function<void()> mark_events_sent)
    : config_dir_(std::move(config_dir)), mark_events_sent_(std::move(mark_events_sent)) {}

SettingsStore SettingsStore::for_application(std::function<void()> mark_events_sent) {
  return SettingsStore([] { return platform::paths::app_config_dir(application_id); },
                       std::move(mark_events_sent));
}

platform::Result<std::filesystem::path> SettingsStore::settings_path() const {
  auto dir = TRY_STEP("No config directory", config_dir_());
  TRY(create_private_directory(dir));
  return dir / "settings.json";
}

platform::Result<Settings> SettingsStore::read_settings() const {
  auto path = TRY(settings_path());
  return load_settings(path);
}

platform::Result<Settings> SettingsStore::update_settings(const nlohmann::json& patch) const {
  auto path = TRY(settings_path());

  // Checked before the lock, as the first-consent test below compares with it.
  const bool id_was_absent = !load_settings(path).install_id.has_value();

  Settings saved;
  {
    auto lock = TRY(SettingsLock::acquire(sibling(path, ".lock")));

    auto current = TRY(load_for_update(path));

    if (!patch.is_object()) return platform::fail("Invalid settings update", "invalid type, expected a map");
    nlohmann::json merged(settings_to_json(current.settings));
    for (const auto& [key, value] : patch.items()) merged[key] = value;

    saved = TRY_STEP("Invalid settings update", settings_from_json(merged));

    if (saved.telemetry == true) {
      if (!saved.install_id || saved.install_id->empty()) saved.install_id = new_install_id();
    } else {
      saved.install_id.reset();
    }

    if (current.damaged_content) {
      TRY_STEP("Failed to keep a copy of the unreadable settings",
               write_private_copy(sibling(path, ".bad"), *current.damaged_content));
    }

    TRY(replace_file(path, sibling(path, ".tmp"), settings_to_pretty_text(saved)));
  }

  if (id_was_absent && saved.install_id && mark_events_sent_) mark_events_sent_();
  return saved;
}

std::optional<std::string> SettingsStore::read_settings_field() const {
  auto settings = read_settings();
  if (!settings || settings->telemetry != true || !settings->install_id || settings->install_id->empty())
    return std::nullopt;
  return settings->install_id;
}

bool SettingsStore::background_mode_enabled() const {
  auto settings = read_settings();
  return settings && settings->background_backups == true;
}

}  // namespace velmora_flasher::settings
