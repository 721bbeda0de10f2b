// Turning a stored backup into the restore document the card carries.
#include "flasher_ops/backup/restore.hpp"

#include <algorithm>

#include "flasher_ops/backup/backup_file.hpp"
#include "flasher_ops/backup/store.hpp"
#include "flasher_ops/app_dirs/app_dirs.hpp"
#include "platform_json/parse.hpp"
#include "platform_json/write.hpp"

namespace flasher_ops::backup {

namespace json = platform::json;

platform::Result<std::string> load_backup(std::string_view bytes, bool same_drone) {
  if (auto header = open_backup(bytes); !header) return platform::fail(std::move(header.error()));
  // Repeated members the store does not read collapse to their last value, as a map would.
  auto doc = json::parse(bytes, json::ParseOptions{.duplicates = json::DuplicateKeys::LastWins});
  if (!doc || !doc->is_object()) return platform::fail(std::string(not_a_backup));
  auto& members = doc->as_object();
  auto same = std::find_if(members.begin(), members.end(), [](const auto& m) { return m.first == "sameDrone"; });
  if (same != members.end()) same->second = json::Value::boolean(same_drone);
  else members.emplace_back("sameDrone", json::Value::boolean(same_drone));
  // Numbers keep their literal spelling; keys are sorted at every level.
  return json::write_value(*doc, true);
}

platform::Result<std::string> read_backup_file(const flasher_core::provision::RestoreChoice& choice) {
  auto dir = flasher_ops::app_dirs::backups_dir();
  if (!dir) return platform::fail(std::move(dir.error()));
  auto bytes = read_backup_bytes(*dir, choice.backup);
  if (!bytes) return platform::fail(std::move(bytes.error()));
  return load_backup(*bytes, choice.same_drone);
}

}  // namespace flasher_ops::backup
