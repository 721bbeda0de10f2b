// The background backup passes. A pass reads the tailnet, probes the candidates, decides from
// one listing of the store and one reading of the clock, and backs the due drones up at once.
// Failures are dropped: a drone that failed stays due and is tried again next time.
#include "flasher_ops/backup/background_backups.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

#include "flasher_ops/app_dirs/app_dirs.hpp"
#include "flasher_ops/backup/backup_download.hpp"
#include "flasher_ops/backup/store.hpp"
#include "flasher_ops/drone/probe.hpp"
#include "flasher_ops/gather/gather.hpp"
#include "platform_time/rfc3339.hpp"
#include <platform_utf8/ascii_case.hpp>

namespace flasher_ops::backup {
namespace {

// The address serves twice: it is what the probe is given and what its answers are matched
// against, so both sides must build it here.
std::string url_of(const tailnet::TailnetPeer& peer) { return "http://" + peer.dns_name; }

}  // namespace

std::vector<tailnet::TailnetPeer> online_linux_peers(const std::vector<tailnet::TailnetPeer>& peers) {
  std::vector<tailnet::TailnetPeer> out;
  for (const auto& peer : peers) {
    if (peer.online && platform::utf8::ascii_iequals(peer.os, "linux")) out.push_back(peer);
  }
  return out;
}

std::vector<std::string> peer_urls(const std::vector<tailnet::TailnetPeer>& peers) {
  std::vector<std::string> out;
  for (const auto& peer : peers) out.push_back(url_of(peer));
  return out;
}

// Joins the probe's answers back to the peers, because a backup needs the host name as well as the
// address. URLs are compared as exact text, so the probe has to return them as it received them;
// peers that did not answer drop out and the rest keep their order.
std::vector<BackupTarget> peers_with_known_url(const std::vector<tailnet::TailnetPeer>& peers,
                                               const std::vector<std::string>& answering) {
  std::vector<BackupTarget> out;
  for (const auto& peer : peers) {
    std::string url = url_of(peer);
    if (std::find(answering.begin(), answering.end(), url) != answering.end()) {
      out.push_back({peer.host_name, std::move(url)});
    }
  }
  return out;
}

// One recent enough backup of the host settles it; the order of the list does not matter. With a
// limit of a day, a backup 23 hours old means not due, one exactly 24 hours old means due, and one
// dated in the future counts as recent.
bool backup_is_due(const std::vector<BackupSummary>& stored, std::string_view host_name,
                   std::chrono::system_clock::time_point now) {
  // "now - created < a day" as a comparison of instants: no subtraction that a date far from
  // now could overflow.
  const auto a_day_ago = platform::time::Instant::of(now).minus(backup_max_age);
  for (const auto& summary : stored) {
    if (!platform::utf8::ascii_iequals(summary.hostname, host_name)) continue;
    auto created = platform::time::parse_rfc3339(summary.created);
    // A summary whose date cannot be read proves nothing about age, so it is passed over; a host
    // with only such summaries is due.
    if (!created) continue;
    if (*created > a_day_ago) return false;
  }
  return true;
}

BackupPassServices application_backup_services(InFlight& in_flight, std::function<void()> emit_changed) {
  BackupPassServices services;
  services.backups_dir = [] { return app_dirs::backups_dir(); };
  services.local_tailscale = [] { return tailnet::query_local_tailscale(); };
  services.probe = [](std::vector<std::string> urls) { return drone::probe_drones(std::move(urls)); };
  // Holds in_flight by reference: the object must outlive these services, every copy of them and
  // any backup still running.
  services.backup = [&in_flight](std::string url, std::string host_name, std::filesystem::path dir) {
    return backup_drone(std::move(url), std::move(host_name), std::move(dir), in_flight);
  };
  services.now = [] { return std::chrono::system_clock::now(); };
  services.backups_changed = std::move(emit_changed);
  return services;
}

asio::awaitable<std::size_t> run_backup_pass(const BackupPassServices& services) {
  // Without a place to store backups the pass ends here, before the tailnet is queried or any
  // drone is probed.
  auto dir = services.backups_dir();
  if (!dir) co_return 0;
  auto querying = services.local_tailscale();
  auto status = co_await std::move(querying);
  const auto candidates = online_linux_peers(status.peers);
  auto probing = services.probe(peer_urls(candidates));
  auto answering = co_await std::move(probing);
  const auto targets = peers_with_known_url(candidates, answering);

  // Read once, after the probe, so that all targets are judged against the same instant and
  // listing, whatever the backups of this pass add to the store.
  const auto now = services.now();
  const auto stored = list_backup_summaries(*dir);
  // An asio awaitable does not run until it is awaited, so this loop only collects the work;
  // gather starts it.
  std::vector<asio::awaitable<platform::Result<BackupSummary>>> backups;
  for (const auto& target : targets) {
    if (backup_is_due(stored, target.host_name, now)) {
      backups.push_back(services.backup(target.url, target.host_name, *dir));
    }
  }
  auto all = gather::gather(std::move(backups));
  auto results = co_await std::move(all);
  // A backup counts only when its entry is filled and holds a summary; the others are left out
  // without a message.
  const auto stored_now = static_cast<std::size_t>(
      std::count_if(results.begin(), results.end(), [](const auto& r) { return r && r->has_value(); }));
  // One notice covers the whole pass, however many backups it stored, and none is sent when
  // nothing was stored. The callback may be empty.
  if (stored_now > 0 && services.backups_changed) services.backups_changed();
  co_return stored_now;
}

BackupScheduleClock steady_schedule_clock() {
  BackupScheduleClock clock;
  clock.now = [] { return std::chrono::steady_clock::now(); };
  clock.sleep_until = [](std::chrono::steady_clock::time_point when) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, when);
    auto waiting = timer.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
  };
  return clock;
}

asio::awaitable<void> run_background_backups(BackupPassServices services, BackupScheduleClock clock,
                                             std::size_t passes) {
  // The steady clock keeps the schedule apart from changes to the system's date, which only
  // backup_is_due looks at.
  auto due = clock.now();  // the first tick comes at once
  for (std::size_t done = 0; passes == 0 || done < passes; ++done) {
    if (clock.now() < due) {
      auto sleeping = clock.sleep_until(due);
      co_await std::move(sleeping);
    }
    try {
      auto pass = run_backup_pass(services);
      co_await std::move(pass);
    } catch (...) {
      // Nothing ends the task: the next tick starts a new pass.
    }
    // Counted from the planned tick, not from the end of the pass, so the schedule does not drift.
    // Late ticks are made up without sleeping: if the first pass takes two and a half periods, the
    // ticks at one and two periods follow at once, and the loop sleeps again before the third if
    // those passes are short.
    due += background_backup_period;
  }
}

}  // namespace flasher_ops::backup
