// A loopback HTTP server that stands in for an outside service: it records every request
// exactly as it arrived and answers each with the next reply the test scripted, whatever its
// method and path, so that a test can check both sides of every exchange.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform_testing/loopback_server.hpp"

namespace platform::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // the request target as sent: path and query, still percent-encoded
  std::string path;    // the decoded path, as the server library routes it
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";  // sent only with a body
  // Runs on the server's thread before the answer goes out (a delay, or a wait for the test).
  std::function<void()> before = {};
};

class ScriptedServer {
 public:
  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // Queues the answer to the next request that has none yet; a request with nothing queued is
  // answered 599 "no reply scripted".
  void reply(ScriptedReply answer);
  void reply(int status, std::string body) { reply(ScriptedReply{status, std::move(body)}); }

  std::vector<SeenRequest> requests() const;
  // Waits until at least `count` requests have arrived (answered or not); false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  int port() const { return server_.port(); }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "") const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable arrived_;
  std::deque<ScriptedReply> replies_;
  std::vector<SeenRequest> seen_;
  LoopbackServer server_;
};

}  // namespace platform::testing
