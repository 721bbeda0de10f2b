// A stand-in for the drone daemon on 127.0.0.1: the health endpoint and the three Tailscale
// endpoints, each answering what the test sets, and a record of the requests it got.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform_testing/loopback_server.hpp"

namespace ops_testing {

struct DaemonAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  std::string location;  // for redirects
};

struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
  std::string content_type;
};

class FakeVelmorad {
 public:
  FakeVelmorad();
  std::string url() const;  // the base URL, without a trailing "/"

  // Set before or between requests; each endpoint keeps its answer until changed.
  void answer(const std::string& method, const std::string& path, DaemonAnswer answer);
  std::vector<SeenRequest> seen();
  int hits(const std::string& path);

 private:
  void route(const std::string& method, const std::string& path);
  std::mutex lock_;
  std::vector<std::pair<std::string, DaemonAnswer>> answers_;
  std::vector<SeenRequest> seen_;
  platform::testing::LoopbackServer server_;
};

}  // namespace ops_testing
