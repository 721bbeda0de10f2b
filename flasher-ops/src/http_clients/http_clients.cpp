// The process-wide HTTP client and the per-command cloud clients.
#include "flasher_ops/http_clients/http_clients.hpp"

#include <mutex>

#include <fmt/format.h>

namespace flasher_ops::http_clients {

platform::Result<std::shared_ptr<platform::http::Client>> shared_http_client() {
  // A plain mutex rather than call_once: a failed build must leave the next call free to retry.
  static std::mutex lock;
  static std::shared_ptr<platform::http::Client> client;
  std::lock_guard guard(lock);
  if (!client) {
    auto built = platform::http::Client::create(platform::http::shared_client_options());
    if (!built) return platform::fail("http client: TLS backend failed to initialise");
    client = std::move(*built);
  }
  return client;
}

platform::Result<std::shared_ptr<platform::http::Client>> new_cloud_http_client() {
  platform::http::ClientOptions options;
  options.total_timeout = std::chrono::seconds(15);
  auto built = platform::http::Client::create(std::move(options));
  if (!built) return platform::fail(fmt::format("http client: {}", built.error()));
  return std::move(*built);
}

std::string describe(const platform::http::Error& error) { return error.message; }

}  // namespace flasher_ops::http_clients
