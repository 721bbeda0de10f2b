// The settings store: settings.json in the application's configuration directory, changed only
// by read-modify-write under an exclusive flock of settings.json.lock, replaced whole through
// settings.json.tmp. Nothing is cached: every operation reads the file afresh.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform_core/result.hpp"
#include "settings/settings_record.hpp"

namespace velmora_flasher::settings {

inline constexpr std::string_view application_id = "one.velmora.flasher";

// The configuration directory as the path service gives it (not yet created).
using ConfigDirSource = std::function<platform::Result<std::filesystem::path>()>;

// The store reads and writes nothing but the files; all it keeps is where to find them.
class SettingsStore {
 public:
  // `mark_events_sent` runs after an update has stored the first installation id, so that
  // events logged before the operator's consent are never sent.
  explicit SettingsStore(ConfigDirSource config_dir, std::function<void()> mark_events_sent = {});

  // The per-user configuration directory named after the application identifier.
  static SettingsStore for_application(std::function<void()> mark_events_sent = {});

  // settings.json; creates the configuration directory (mode 0700) on every call.
  platform::Result<std::filesystem::path> settings_path() const;

  // The stored record; a missing or damaged file reads as the default record.
  platform::Result<Settings> read_settings() const;

  // Applies a patch (an object of Settings keys) and returns the record as saved.
  platform::Result<Settings> update_settings(const nlohmann::json& patch) const;

  // The stored installId while telemetry is on and the id is not empty; nothing otherwise.
  std::optional<std::string> read_settings_field() const;

  // Whether the stored backgroundBackups is true; false on any failure.
  bool background_mode_enabled() const;

 private:
  ConfigDirSource config_dir_;
  std::function<void()> mark_events_sent_;
};

// The record in the file at `path`; never fails: anything unreadable gives the default record.
Settings load_settings(const std::filesystem::path& path);

// 16 lower-case hex digits from 8 bytes of the system's random source.
std::string new_install_id();

}  // namespace velmora_flasher::settings
