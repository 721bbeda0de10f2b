// One drone's backup, fetched from its daemon ("{url}/api/backup") and handed to the local
// store, with the drone held in InFlight for the whole time.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "flasher_ops/backup/backup_file.hpp"
#include "flasher_ops/backup/in_flight.hpp"
#include "flasher_ops/tailnet/local_tailscale.hpp"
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

// The new backup's summary, or the message for the operator. `host_name` is the name under
// which the tailnet knows the drone at `url`: a document that names another host (ASCII letter
// case aside, as the due rule compares them) is not that drone's backup and is refused.
asio::awaitable<platform::Result<BackupSummary>> backup_drone(std::string url, std::string host_name,
                                                              std::filesystem::path dir, InFlight& in_flight,
                                                              BackupFetchLimits limits = {});

// How backup_device learns which drone a URL leads to; empty: this computer's tailscale client.
using TailnetQuery = std::function<asio::awaitable<tailnet::LocalTailscale>()>;

// The command body of backup_device: the drone's backup into the store of backups_dir. The
// drone is the tailnet peer whose URL ("http://{dnsName}") is `url`; a URL that no peer has
// is refused before anything is sent, since nobody could tell whose backup answers there.
asio::awaitable<platform::Result<BackupSummary>> backup_device(std::string url, InFlight& in_flight,
                                                               TailnetQuery tailnet = {});

}  // namespace flasher_ops::backup
