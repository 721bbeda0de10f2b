// The local backup store: one file "<id>.json" per backup, owner-only, in the backups
// directory; at most five backups kept per drone host name.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "flasher_ops/backup/backup_file.hpp"
#include "platform_core/result.hpp"

namespace flasher_ops::backup {

// Backups kept per host name; older ones are deleted when a new one is stored.
inline constexpr std::size_t kept_per_hostname = 5;

// The id a document gets: its host name reduced to [a-z0-9-] ("drone" when nothing is left),
// "-", and the digits of its `created` (the current time in seconds when it has none).
std::string backup_id(std::string_view hostname, std::string_view created);

// How far a backup's `created` may run ahead of this computer's clock (clocks drift apart).
inline constexpr std::chrono::minutes future_tolerance{5};

// Stores a downloaded document byte for byte and applies retention. Gives the new summary
// even when retention removed the new file straight away. Refused: a document dated more than
// future_tolerance after now, and one whose id is taken by a backup of another host name.
platform::Result<BackupSummary> create_backup(const std::filesystem::path& dir, std::string_view bytes);

// Every readable backup in the store, newest `created` first (equal ones by id). A missing or
// unreadable store is empty.
std::vector<BackupSummary> list_backup_summaries(const std::filesystem::path& dir);

// Ids from outside must be non-empty ASCII letters, digits and "-"; anything else gives
// "No backup named {id} on this computer".
platform::Result<std::filesystem::path> backup_file_path(const std::filesystem::path& dir,
                                                         std::string_view id);
platform::Status remove_backup_file(const std::filesystem::path& dir, std::string_view id);
platform::Result<std::string> read_backup_bytes(const std::filesystem::path& dir, std::string_view id);

// Replaces `path` with a new file of mode 0600 holding `bytes`: written and synced under a
// temporary name of fixed length in the same folder (created exclusively, no link followed),
// then renamed over `path`. On any failure `path` keeps what it held and the temporary file is
// gone.
platform::Status write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Deletes the temporary files that writes which never finished (a crash, a power cut) left in
// the store, unless some write is under way there right now. Every listing of the store does
// this first.
void remove_abandoned_temporaries(const std::filesystem::path& dir);

// Command bodies of list_backups and delete_backup, on the store of flasher_ops::app_dirs::backups_dir.
platform::Result<std::vector<BackupSummary>> list_backups();
platform::Status delete_backup(std::string_view id);

}  // namespace flasher_ops::backup
