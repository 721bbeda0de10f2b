// The background backup passes: every ten minutes while the application runs, each drone of
// the operator's tailnet that answers and has no backup younger than a day is backed up.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "flasher_ops/backup/backup_file.hpp"
#include "flasher_ops/backup/in_flight.hpp"
#include "flasher_ops/tailnet/local_tailscale.hpp"
#include "platform_core/result.hpp"

namespace flasher_ops::backup {

inline constexpr std::chrono::seconds background_backup_period{600};
inline constexpr std::chrono::seconds backup_max_age{86400};

// The peers that are online and run Linux (in any letter case), in their order.
std::vector<tailnet::TailnetPeer> online_linux_peers(const std::vector<tailnet::TailnetPeer>& peers);

// "http://{dnsName}" for each peer, in order.
std::vector<std::string> peer_urls(const std::vector<tailnet::TailnetPeer>& peers);

struct BackupTarget {
  std::string host_name;
  std::string url;
  bool operator==(const BackupTarget&) const = default;
};

// The peers whose URL answered, with their host names, in the peers' order.
std::vector<BackupTarget> peers_with_known_url(const std::vector<tailnet::TailnetPeer>& peers,
                                               const std::vector<std::string>& answering);

// False when a stored backup of that host (ASCII letter case ignored) was created less than a
// day before `now` (or after it); a `created` that is no RFC 3339 time does not count.
bool backup_is_due(const std::vector<BackupSummary>& stored, std::string_view host_name,
                   std::chrono::system_clock::time_point now);

// What one pass uses, so that tests can put their own in place.
struct BackupPassServices {
  std::function<platform::Result<std::filesystem::path>()> backups_dir;
  std::function<asio::awaitable<tailnet::LocalTailscale>()> local_tailscale;
  std::function<asio::awaitable<std::vector<std::string>>(std::vector<std::string>)> probe;
  std::function<asio::awaitable<platform::Result<BackupSummary>>(std::string url, std::string host_name,
                                                                 std::filesystem::path dir)>
      backup;
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<void()> backups_changed;  // emits "flasher:backups-changed"
};

// The application's services: backups_dir, the tailscale client, the drones' health probe,
// backup_drone with `in_flight`, the wall clock, and `emit_changed`.
BackupPassServices application_backup_services(InFlight& in_flight, std::function<void()> emit_changed);

// One pass; gives the number of backups stored.
asio::awaitable<std::size_t> run_backup_pass(const BackupPassServices& services);

// The schedule's clock: ticks are due at the start time plus whole periods.
struct BackupScheduleClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<asio::awaitable<void>(std::chrono::steady_clock::time_point)> sleep_until;
};

// The steady clock and an asio timer on the calling coroutine's executor.
BackupScheduleClock steady_schedule_clock();

// Runs passes for ever: the first at once, then one per due tick; a tick that fell due while a
// pass ran starts the next pass at once, until the passes have caught up with the schedule.
// `passes` bounds the loop for tests (0: for ever).
asio::awaitable<void> run_background_backups(BackupPassServices services, BackupScheduleClock clock,
                                             std::size_t passes = 0);

}  // namespace flasher_ops::backup
