// The fake drone daemon.
#include "support/fake_velmorad.hpp"

#include <thread>

namespace ops_testing {

// Fills a table of default answers keyed by method and path, registers a handler for each key and
// only then starts the server. A handler records its request, copies the answer for its key and
// sends it. Tests change the table and read the record under the same lock_ that the handlers
// take.
FakeVelmorad::FakeVelmorad() {
  answers_ = {
      {"GET /healthz", DaemonAnswer{200, "ok", "text/plain"}},
      {"GET /api/tailscale", DaemonAnswer{200, R"({"loggedIn":true,"tailnet":"fleet.example","dnsName":"hawk.fleet.ts.net."})"}},
      {"POST /api/tailscale/connection", DaemonAnswer{200, R"({"authURL":"https://login.example/a/1"})"}},
      {"PUT /api/tailscale/control", DaemonAnswer{200, "{}"}},
      {"GET /elsewhere/healthz", DaemonAnswer{200, "ok", "text/plain"}},
  };
  route("GET", "/healthz");
  route("GET", "/api/tailscale");
  route("POST", "/api/tailscale/connection");
  route("PUT", "/api/tailscale/control");
  route("GET", "/elsewhere/healthz");
  server_.start();
}

void FakeVelmorad::route(const std::string& method, const std::string& path) {
  // The key is captured by value because the handler outlives this call.
  auto handler = [this, key = method + " " + path](const httplib::Request& req, httplib::Response& res) {
    DaemonAnswer answer;
    {
      // The lock ends with this block, before the sleep, so a delayed answer does not hold up
      // other requests, and seen() already shows the request.
      std::lock_guard hold(lock_);
      seen_.push_back({req.method, req.path, req.body, req.get_header_value("Content-Type")});
      for (const auto& [k, a] : answers_) {
        if (k == key) answer = a;
      }
    }
    std::this_thread::sleep_for(answer.delay);
    res.status = answer.status;
    if (!answer.location.empty()) res.set_header("Location", answer.location);
    res.set_content(answer.body, answer.content_type.c_str());
  };
  if (method == "GET") server_->Get(path, handler);
  if (method == "POST") server_->Post(path, handler);
  if (method == "PUT") server_->Put(path, handler);
}

std::string FakeVelmorad::url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

void FakeVelmorad::answer(const std::string& method, const std::string& path, DaemonAnswer answer) {
  std::lock_guard hold(lock_);
  for (auto& [k, a] : answers_) {
    // Only keys from the constructor's table can be changed; another key has no effect. Keys are
    // unique there, so answer is moved from at most once.
    if (k == method + " " + path) a = std::move(answer);
  }
}

std::vector<SeenRequest> FakeVelmorad::seen() {
  std::lock_guard hold(lock_);
  return seen_;
}

int FakeVelmorad::hits(const std::string& path) {
  std::lock_guard hold(lock_);
  int n = 0;
  for (const auto& s : seen_) n += s.path == path;
  return n;
}

}  // namespace ops_testing
