// One drone's backup, fetched from its daemon ("{url}/api/backup") and handed to the local
// store, with the drone held in InFlight for the whole time.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include <asio/awaitable.hpp>

#include "flasher_ops/backup/backup_file.hpp"
#include "flasher_ops/backup/in_flight.hpp"
#include "platform_core/result.hpp"

namespace flasher_ops::backup {

inline constexpr std::string_view already_backing_up =
    "This drone is already being backed up — wait for it to finish";

// A backup document is a few kilobytes: anything far larger is refused before it fills memory,
// and one drone that drips its answer cannot hold a background pass for ever.
struct BackupFetchLimits {
  std::size_t max_body_bytes = 8u << 20;
  std::chrono::milliseconds time_limit{std::chrono::minutes(2)};
};

// The new backup's summary, or the message for the operator.
asio::awaitable<platform::Result<BackupSummary>> backup_drone(std::string url, std::filesystem::path dir,
                                                              InFlight& in_flight,
                                                              BackupFetchLimits limits = {});

// The command body of backup_device: the drone's backup into the store of backups_dir.
asio::awaitable<platform::Result<BackupSummary>> backup_device(std::string url, InFlight& in_flight);

}  // namespace flasher_ops::backup
