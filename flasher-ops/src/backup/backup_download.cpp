// The backup download. The request runs on the blocking pool through the shared HTTP client;
// nothing reaches the store unless the whole body arrived and the store accepted it.
#include "flasher_ops/backup/backup_download.hpp"

#include <algorithm>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "flasher_ops/app_dirs/app_dirs.hpp"
#include "flasher_ops/backup/store.hpp"
#include "flasher_ops/blocking_pool/run_blocking.hpp"
#include "flasher_ops/http_clients/http_clients.hpp"
#include <platform_core/try.hpp>
#include <platform_utf8/ascii_case.hpp>

namespace flasher_ops::backup {
namespace {

namespace http = platform::http;

bool same_host_name(std::string_view a, std::string_view b) { return platform::utf8::ascii_iequals(a, b); }

platform::Result<std::string> fetch_document(const std::string& url, const BackupFetchLimits& limits) {
  const std::string unreachable =
      fmt::format("Couldn't reach {} — check the drone is powered on and on your tailnet", url);
  const std::string too_large =
      fmt::format("The drone sent more than {} MiB — this isn't an Velmora backup", limits.max_body_bytes >> 20);
  auto client = http_clients::shared_http_client();
  if (!client) return platform::fail(unreachable);
  http::Request request;
  request.url = url + "/api/backup";
  request.time_limit = limits.time_limit;
  // The backup must come from the drone asked, not from wherever it points.
  request.follow_redirects = false;
  // A refusal is told by its status alone: its body is never read, so that a large or stalled
  // one cannot hide the status behind a download failure.
  std::optional<int> refused;
  bool oversized = false;
  std::string body;
  http::StreamHandlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) {
    if (!head.success()) {
      refused = head.status;
      return false;
    }
    if (auto length = head.content_length(); length && *length > limits.max_body_bytes) {
      oversized = true;
      return false;
    }
    return true;
  };
  handlers.on_data = [&](std::span<const std::byte> piece) {
    if (piece.size() > limits.max_body_bytes - body.size()) {
      oversized = true;
      return false;
    }
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  };
  auto head = (*client)->stream(request, handlers);
  if (refused && *refused == 404) {
    return platform::fail("This drone's velmorad can't make backups — update velmorad on the drone first");
  }
  if (refused) return platform::fail(fmt::format("The drone refused the backup (HTTP {})", *refused));
  if (oversized) return platform::fail(too_large);
  if (!head) {
    if (head.error().stage == http::Stage::Request) return platform::fail(unreachable);
    return platform::fail("The drone stopped answering mid-backup — try again");
  }
  return body;
}

}  // namespace

asio::awaitable<platform::Result<BackupSummary>> backup_drone(std::string url, std::string host_name,
                                                              std::filesystem::path dir, InFlight& in_flight,
                                                              BackupFetchLimits limits) {
  // The guard lives in this frame, so the URL leaves the set on every path, also when the task
  // is dropped while the request runs.
  std::optional<InFlightGuard> guard = in_flight_begin(in_flight, url);
  if (!guard) co_return platform::fail(std::string(already_backing_up));
  std::function<platform::Result<BackupSummary>()> work = [url, host_name, dir,
                                                           limits]() -> platform::Result<BackupSummary> {
    auto document = fetch_document(url, limits);
    if (!document) return std::unexpected(std::move(document.error()));
    // Whatever answers at the drone's address could hand in another drone's document, which
    // the store would file (and later restore) as that drone's.
    auto header = TRY(open_backup(*document));
    if (!same_host_name(header.hostname, host_name)) {
      return platform::fail(fmt::format(
          "The drone at {} answered with a backup of \"{}\", not of \"{}\" — nothing was stored", url,
          header.hostname, host_name));
    }
    return create_backup(dir, *document);
  };
  auto running = blocking_pool::run_blocking<platform::Result<BackupSummary>>(std::move(work));
  auto stored = co_await std::move(running);
  co_return stored;
}

asio::awaitable<platform::Result<BackupSummary>> backup_device(std::string url, InFlight& in_flight,
                                                               TailnetQuery tailnet) {
  CO_TRY(auto dir, app_dirs::backups_dir());
  if (!tailnet) tailnet = [] { return tailnet::query_local_tailscale(); };
  auto querying = tailnet();
  const tailnet::LocalTailscale status = co_await std::move(querying);
  const auto peer = std::ranges::find_if(status.peers,
                                         [&](const tailnet::TailnetPeer& p) { return "http://" + p.dns_name == url; });
  if (peer == status.peers.end()) {
    co_return platform::fail(
        fmt::format("{} isn't a device on your tailnet — can't tell whose backup it would send", url));
  }
  auto backing_up = backup_drone(std::move(url), peer->host_name, std::move(dir), in_flight);
  auto stored = co_await std::move(backing_up);
  co_return stored;
}

}  // namespace flasher_ops::backup
