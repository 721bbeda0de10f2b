// The drone clients. A client that cannot be built leaves no way to reach any drone, so the
// process stops with a message that names it rather than limp on without one.
#include "flasher_ops/drone/http_clients.hpp"

#include <cstdio>
#include <cstdlib>

namespace flasher_ops::drone {
namespace {

std::shared_ptr<const platform::http::Client> build_or_stop(const char* name, platform::http::ClientOptions options) {
  auto built = platform::http::Client::create(std::move(options));
  if (!built) {
    std::fprintf(stderr, "Failed to build the %s: %s\n", name, built.error().c_str());
    std::abort();
  }
  return std::move(*built);
}

}  // namespace

std::shared_ptr<const platform::http::Client> default_http_client() {
  // A function-local static is built exactly once even when several tasks ask at once.
  static const auto client = [] {
    platform::http::ClientOptions options;
    options.total_timeout = kDefaultRequestLimit;
    // A drone's answer comes from that drone: a redirect to another host is not followed.
    options.max_redirects = 0;
    return build_or_stop("drone daemon HTTP client", std::move(options));
  }();
  return client;
}

std::shared_ptr<const platform::http::Client> health_probe_client() {
  static const auto client = [] {
    platform::http::ClientOptions options;
    options.max_redirects = 0;
    options.local_address = "0.0.0.0";
    return build_or_stop("drone health probe HTTP client", std::move(options));
  }();
  return client;
}

}  // namespace flasher_ops::drone
