// The backup download. The request runs on the blocking pool through the shared HTTP client;
// nothing reaches the store unless the whole body arrived and the store accepted it.
#include "flasher_ops/backup/backup_download.hpp"

#include <fmt/format.h>

#include "flasher_ops/app_dirs/app_dirs.hpp"
#include "flasher_ops/backup/store.hpp"
#include "flasher_ops/blocking_pool/run_blocking.hpp"
#include "flasher_ops/http_clients/http_clients.hpp"

namespace flasher_ops::backup {
namespace {

namespace http = platform::http;

platform::Result<std::string> fetch_document(const std::string& url, const BackupFetchLimits& limits) {
  const std::string unreachable =
      fmt::format("Couldn't reach {} — check the drone is powered on and on your tailnet", url);
  auto client = http_clients::shared_http_client();
  if (!client) return platform::fail(unreachable);
  http::Request request;
  request.url = url + "/api/backup";
  request.max_body_bytes = limits.max_body_bytes;
  request.time_limit = limits.time_limit;
  // The backup must come from the drone asked, not from wherever it points.
  request.follow_redirects = false;
  auto response = (*client)->send(request);
  if (!response) {
    const http::Error& error = response.error();
    if (error.stage == http::Stage::Request) return platform::fail(unreachable);
    if (error.kind == http::ErrorKind::TooLarge) {
      return platform::fail(fmt::format("The drone sent more than {} MiB — this isn't an Velmora backup",
                                        limits.max_body_bytes >> 20));
    }
    return platform::fail("The drone stopped answering mid-backup — try again");
  }
  if (response->success()) return std::move(response->body);
  if (response->status == 404) {
    return platform::fail("This drone's velmorad can't make backups — update velmorad on the drone first");
  }
  return platform::fail(fmt::format("The drone refused the backup (HTTP {})", response->status));
}

}  // namespace

asio::awaitable<platform::Result<BackupSummary>> backup_drone(std::string url, std::filesystem::path dir,
                                                              InFlight& in_flight, BackupFetchLimits limits) {
  // The guard lives in this frame, so the URL leaves the set on every path, also when the task
  // is dropped while the request runs.
  std::optional<InFlightGuard> guard = in_flight_begin(in_flight, url);
  if (!guard) co_return platform::fail(std::string(already_backing_up));
  std::function<platform::Result<BackupSummary>()> work = [url, dir, limits]() -> platform::Result<BackupSummary> {
    auto document = fetch_document(url, limits);
    if (!document) return std::unexpected(std::move(document.error()));
    return create_backup(dir, *document);
  };
  auto running = blocking_pool::run_blocking<platform::Result<BackupSummary>>(std::move(work));
  auto stored = co_await std::move(running);
  co_return stored;
}

asio::awaitable<platform::Result<BackupSummary>> backup_device(std::string url, InFlight& in_flight) {
  auto dir = app_dirs::backups_dir();
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  auto backing_up = backup_drone(std::move(url), std::move(*dir), in_flight);
  auto stored = co_await std::move(backing_up);
  co_return stored;
}

}  // namespace flasher_ops::backup
