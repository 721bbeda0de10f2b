// The HTTP server under the debug API: cpp-httplib's routing and parsing, with connection
// handling of our own. The listening socket is bound exclusively (a second instance cannot
// share the port), a connection from another local user is answered 403 and closed as soon as
// it is accepted, at most a fixed number of connections are served or waiting at once (the
// rest get 503 at once), and each connection serves one request within fixed time limits, so
// slow or silent clients cannot hold the server.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>

namespace velmora_flasher::debugapi {

struct DebugServerLimits {
  std::size_t workers = 8;  // connections served at once
  std::size_t waiting = 8;  // accepted connections queued for a worker
  // From the connection's acceptance to the end of its request's body.
  std::chrono::milliseconds read_limit{10000};
  // From the first byte of the answer to its last.
  std::chrono::milliseconds write_limit{10000};
};

class DebugHttpServer final : public httplib::Server {
 public:
  explicit DebugHttpServer(DebugServerLimits limits = {});

 private:
  bool process_and_close_socket(socket_t sock) override;

  DebugServerLimits limits_;
};

}  // namespace velmora_flasher::debugapi
