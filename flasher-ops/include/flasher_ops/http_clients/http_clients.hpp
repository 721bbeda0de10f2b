// The HTTP clients of the operations. One process-wide client (connect 10 s, 20 s without
// data, no overall limit, redirects followed) serves release lists, image downloads, the daemon
// package, SPL loaders, pre-auth keys and backups; each cloud command makes a client of its own
// with an overall limit of 15 s.
#pragma once

#include <memory>

#include "platform_core/result.hpp"
#include "platform_http/client.hpp"

namespace flasher_ops::http_clients {

// Built at the first call; concurrent first calls wait for one build. A failed build answers
// "http client: TLS backend failed to initialise" and the next call tries again.
platform::Result<std::shared_ptr<platform::http::Client>> shared_http_client();

// A new client for one cloud command, or "http client: {}".
platform::Result<std::shared_ptr<platform::http::Client>> new_cloud_http_client();

// The client error as one line, for "Download error: {}" and the like.
std::string describe(const platform::http::Error& error);

}  // namespace flasher_ops::http_clients
