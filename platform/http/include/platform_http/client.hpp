// HTTP over libcurl, the one place that decides time-outs, redirects, TLS roots and how a
// failure is classified. A Client is safe to use from many threads at once; idle connections
// are shared between its requests and reused.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform_core/result.hpp"

namespace platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
  // Per connection attempt; zero keeps libcurl's default.
  std::chrono::milliseconds connect_timeout{0};
  // A request fails when no data of its response arrives for this long, at any stage (waiting
  // for the head or between pieces of the body); zero means no such limit.
  std::chrono::milliseconds read_timeout{0};
  // Limit on the whole request, connecting to the last body byte; zero means none.
  std::chrono::milliseconds total_timeout{0};
  // Redirects are followed up to this many times (0: the 3xx answer is returned as it is).
  // A redirect from https to http is never followed: it fails the request.
  int max_redirects = 10;
  // Sent only when not empty.
  std::string user_agent;
  // A PEM bundle to trust instead of the system's CA roots (tests); empty: the system roots.
  std::string ca_file;
  // Every outgoing connection is bound to this local address when it is set. An IPv4 address
  // (such as "0.0.0.0") also keeps the client to IPv4: a host's IPv6 addresses are skipped.
  std::string local_address;
};

// The shared client's settings: connect 10 s, 20 s without data, no overall limit, 10 redirects.
ClientOptions shared_client_options();

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // Read whenever data moves and about once a second while the line is idle: once it is true
  // the request ends with ErrorKind::Cancelled.
  const std::atomic<bool>* cancel = nullptr;
  // Limit on this whole request, every redirect hop included; replaces the client's
  // total_timeout when not zero.
  std::chrono::milliseconds time_limit{0};
  // send() fails with ErrorKind::TooLarge once the body grows beyond this; zero: no cap.
  std::size_t max_body_bytes = 0;
  // False: this request follows no redirect, whatever the client's max_redirects; the 3xx
  // answer is returned as it is.
  bool follow_redirects = true;
};

// Status line and header fields of the final response (after redirects).
struct ResponseHead {
  int status = 0;
  // The reason phrase the server sent, else the standard one for the status.
  std::string reason;
  Headers headers;
  std::string effective_url;
  // The IP address (no port) of the peer whose connection carried this response; empty when
  // the transport does not tell.
  std::string remote_address;

  // The first field of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // Content-Length when present and readable.
  std::optional<std::uint64_t> content_length() const;
  bool success() const { return status >= 200 && status < 300; }
};

struct Response : ResponseHead {
  std::string body;
};

enum class ErrorKind {
  Connect,     // name resolution or TCP connection failed, connection refused
  Timeout,     // connect time-out, read (silence) time-out or total time-out
  Tls,         // handshake or certificate failure
  Redirect,    // too many redirects, a redirect from https to http, or a bad Location
  Interrupted, // the connection broke or the body ended early
  Cancelled,   // Request::cancel was set, or a callback asked to stop
  TooLarge,    // the body was longer than Request::max_body_bytes
  Invalid,     // the URL or the request could not be used
  Other,
};

enum class Stage {
  Request,  // before the final response's head arrived: the request was not answered
  Body,     // while the body streamed in
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  Stage stage = Stage::Request;
  // One English line, for example "Connection refused" or "No data received for 20 s".
  std::string message;
};

template <typename T>
using Outcome = std::expected<T, Error>;

// Streaming callbacks. on_head runs once per request with the final response's head; on_data
// for each piece of its body. Either returns false to stop the transfer (ErrorKind::Cancelled).
struct StreamHandlers {
  std::function<bool(const ResponseHead&)> on_head;
  std::function<bool(std::span<const std::byte>)> on_data;
};

class Client {
 public:
  // Fails when libcurl cannot be initialised (the message is libcurl's).
  static platform::Result<std::shared_ptr<Client>> create(ClientOptions options);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The whole body in memory.
  Outcome<Response> send(const Request& request) const;
  Outcome<ResponseHead> stream(const Request& request, const StreamHandlers& handlers) const;

  const ClientOptions& options() const;

  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// "Not Found" for 404; "<unknown status code>" for a number without a standard phrase.
std::string_view reason_phrase(int status);

// "404 Not Found"
std::string status_text(int status);

// The scheme of a URL in lower case ("https"), empty when it has none.
std::string url_scheme(std::string_view url);

// True for an https URL, and for a plain http URL whose host is this computer's loopback
// address (127.0.0.0/8, ::1 or localhost), where nothing crosses a network.
bool is_https_or_loopback(std::string_view url);

}  // namespace platform::http
