// The restore document: a stored backup turned into the text the card carries when the
// operator restores a drone's settings.
#pragma once

#include <string>
#include <string_view>

#include "flasher_core/provision/records.hpp"
#include "platform_core/result.hpp"

namespace flasher_ops::backup {

// The document's top-level object with `sameDrone` set, compact, keys in ascending byte order
// at every level.
platform::Result<std::string> load_backup(std::string_view bytes, bool same_drone);

// The restore document of a stored backup, for the flash job's `restore` choice.
platform::Result<std::string> read_backup_file(const flasher_core::provision::RestoreChoice& choice);

}  // namespace flasher_ops::backup
