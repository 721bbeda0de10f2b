// The scripted stand-in server.
#include "platform_testing/scripted_server.hpp"

#include <algorithm>
#include <cctype>

namespace platform::testing {
namespace {

// The parameters are unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F may have.
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

// With a repeated header, the value that comes first in the list wins.
std::optional<std::string> SeenRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

ScriptedServer::ScriptedServer() {
  auto handle = [this](const httplib::Request& request, httplib::Response& response) {
    SeenRequest seen{request.method, request.target, request.path, {}, request.body};
    for (const auto& [name, value] : request.headers) {
      // The server library adds these of its own; they were not sent.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      seen.headers.emplace_back(name, value);
    }
    // This answer stands when the queue is empty, so an unexpected request shows up as status 599
    // instead of hanging the client.
    ScriptedReply answer{599, "no reply scripted", "text/plain"};
    {
      // Recording the request and taking its reply happen under one lock, so parallel requests
      // cannot swap replies between the two steps.
      std::lock_guard guard(lock_);
      seen_.push_back(std::move(seen));
      if (!replies_.empty()) {
        answer = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    arrived_.notify_all();
    // Runs without the lock, so the callback may itself call reply() or requests(), or block.
    // Waiters were notified before it, so a test can see the request while its answer is still
    // held back.
    if (answer.before) answer.before();
    response.status = answer.status;
    if (!answer.body.empty()) response.set_content(answer.body, answer.content_type);
  };
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  server_->Put(".*", handle);
  server_->Patch(".*", handle);
  server_->Delete(".*", handle);
  // Started last, once the five methods have their handler.
  server_.start();
}

ScriptedServer::~ScriptedServer() = default;

void ScriptedServer::reply(ScriptedReply answer) {
  std::lock_guard guard(lock_);
  replies_.push_back(std::move(answer));
}

std::vector<SeenRequest> ScriptedServer::requests() const {
  std::lock_guard guard(lock_);
  return seen_;
}

// The condition is tested before the first wait, so requests that came earlier count. False means
// the limit passed with fewer than count.
bool ScriptedServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock guard(lock_);
  return arrived_.wait_for(guard, limit, [&] { return seen_.size() >= count; });
}

std::string ScriptedServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
}

}  // namespace platform::testing
