// Sending one cloud request and sorting its outcome. Bodies are read here, in the same transfer
// as the head, and capped; a status whose body nobody reads stops the transfer at its head.
#include "flasher_ops/cloud/cloud_request.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform_http/url_parts.hpp"
#include "platform_json/parse.hpp"
#include "platform_utf8/utf8.hpp"

namespace flasher_ops::cloud {
namespace {

namespace http = platform::http;

std::unexpected<std::string> not_reached(std::string_view cause) {
  return platform::fail("could not reach Velmora Cloud", cause);
}

// The session travels only where nobody else can read it.
platform::Status check_transport(const std::string& url) {
  if (http::url_scheme(url) != "http") return {};  // https, or something the client refuses itself
  auto host = http::url_host(url);
  if (host && http::is_loopback_host(*host)) return {};
  return not_reached(fmt::format("{} is plain http; the cloud is reached only over https (plain http only on this computer)",
                                 host ? *host : std::string("the address")));
}

// Control characters would end the header line and start another one.
bool fits_in_a_header(std::string_view text) {
  return std::ranges::none_of(text, [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

std::string too_large() {
  return fmt::format("the reply is larger than {} MiB", max_reply_bytes / (1024 * 1024));
}

}  // namespace

bool is_signed_out(std::string_view message) { return message == signed_out_message; }

platform::Result<CloudResponse> cloud_send(const http::Client& client, http::Request request,
                                           std::span<const int> unread) {
  if (auto allowed = check_transport(request.url); !allowed) return std::unexpected(std::move(allowed.error()));
  std::optional<int> status;
  bool skipped = false;
  bool oversized = false;
  std::string body;
  http::StreamHandlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) {
    status = head.status;
    if (std::ranges::find(unread, head.status) != unread.end()) {
      skipped = true;
      return false;
    }
    if (auto length = head.content_length(); length && *length > max_reply_bytes) {
      oversized = true;
      return false;
    }
    return true;
  };
  handlers.on_data = [&](std::span<const std::byte> piece) {
    if (piece.size() > max_reply_bytes - body.size()) {
      oversized = true;
      return false;
    }
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  };
  auto done = client.stream(request, handlers);
  if (!status) return not_reached(done ? "the connection closed without a response" : done.error().message);
  CloudResponse response{.status = *status, .body = std::string()};
  if (skipped) return response;
  if (oversized) {
    response.body = platform::fail(too_large());
  } else if (!done) {
    response.body = platform::fail(done.error().message);
  } else {
    response.body = std::move(body);
  }
  return response;
}

platform::Result<CloudResponse> cloud_request(const http::Client& client, http::Request request,
                                              std::string_view token, SuccessBody success_body) {
  // Blank as everywhere else text is trimmed: a token of no-break spaces is no session either.
  if (platform::utf8::trim_white_space(token).empty()) return platform::fail(std::string(signed_out_message));
  if (!fits_in_a_header(token)) return not_reached("the stored session token cannot be sent in a header");
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
  // A caller that only needs the status leaves a success's body unread, so that a slow or
  // large one cannot turn the success into a failure.
  std::vector<int> unread{401};
  if (success_body == SuccessBody::Unread) {
    for (int status = 200; status < 300; ++status) unread.push_back(status);
  }
  auto response = cloud_send(client, std::move(request), unread);
  if (!response) return response;
  if (response->status == 401) return platform::fail(std::string(signed_out_message));
  if (response->success()) return response;
  return platform::fail(cloud_error_body(*response));
}

std::string cloud_error_body(const CloudResponse& response) {
  const std::string text = response.body ? platform::utf8::replace_invalid_sequences(*response.body) : std::string();
  std::string detail = text;
  static constexpr std::string_view members[] = {"message", "error"};
  auto parsed = platform::json::parse(
      text, {.duplicates = platform::json::DuplicateKeys::LastWins, .top_level_members = members});
  if (parsed && parsed->is_object()) {
    const auto* member = parsed->find("message");
    if (member == nullptr) member = parsed->find("error");
    if (member != nullptr && member->is_string()) detail = member->as_string();
  }
  return fmt::format("Velmora Cloud returned {}: {}", http::status_text(response.status), detail);
}

http::Request cloud_json_request(std::string method, std::string url, std::optional<std::string> json_body) {
  http::Request request{.method = std::move(method), .url = std::move(url)};
  if (json_body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(json_body);
  }
  return request;
}

}  // namespace flasher_ops::cloud
