// The Tailscale endpoints of the drone daemon. The reply's cause is never appended: the
// operator gets one of two messages that say what to do next.
#include "flasher_ops/drone/tailscale.hpp"

#include "flasher_ops/drone/http_clients.hpp"
#include "platform_json/read.hpp"
#include "platform_url/url.hpp"
#include <platform_core/try.hpp>

namespace flasher_ops::drone {
namespace {

namespace json = platform::json;
using platform::http::Error;
using platform::http::ErrorKind;

struct Exchange {
  std::string method;
  std::string path;
  std::optional<std::string> body;
  std::chrono::milliseconds limit;
  bool read_body = true;
};

// One request; a status from 400 to 599 is a failure whose body is not read. So is a redirect:
// the client follows none, since only the drone asked may answer, and a redirect is no answer.
platform::Result<std::string> send_to_daemon(const std::string& url, const Exchange& what) {
  auto parsed = platform::url::parse(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return platform::fail(kSignInFailed);
  platform::http::Request request;
  request.method = what.method;
  request.url = url + what.path;
  request.time_limit = what.limit;
  // Only the control request's JSON has a body type; the empty POST goes without one.
  if (what.body) {
    request.body = what.body;
    request.headers.emplace_back("Content-Type", "application/json");
  }
  std::string body;
  bool too_long = false;
  bool failed_status = false;
  platform::http::StreamHandlers handlers;
  handlers.on_head = [&](const platform::http::ResponseHead& head) {
    failed_status = head.status >= 300 && head.status <= 599;
    return !failed_status && what.read_body;
  };
  handlers.on_data = [&](std::span<const std::byte> piece) {
    if (body.size() + piece.size() > kDaemonReplyLimit) {
      too_long = true;
      return false;
    }
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  };
  auto client = default_http_client();
  auto head = client->stream(request, handlers);
  if (failed_status || too_long) return platform::fail(kSignInFailed);
  // Stopping after the head is how a reply is dropped unread.
  if (!head && !(head.error().kind == ErrorKind::Cancelled && !what.read_body)) {
    return platform::fail(tailnet_error_message(head.error()));
  }
  return body;
}

// The reply must be one JSON object; listed members of another type, or given twice, spoil it.
// Members the reader does not list are skipped, also when one of them is given twice.
template <typename Reader>
auto read_reply(const std::string& body, Reader reader) {
  return json::read_text(
      body,
      [&](const json::Value& value) -> decltype(reader(value)) {
        if (!value.is_object()) return json::invalid_type(value, "a map");
        return reader(value);
      },
      {.duplicates = json::DuplicateKeys::Keep});
}

// The link as the operator's browser will read it, when it is a web address. The browser drops
// tabs and line breaks inside a link, and so does the parser: handing on its serialisation
// hands on exactly the address that was checked.
std::optional<std::string> web_address(const std::string& text) {
  auto parsed = platform::url::parse(text);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
  return parsed->text();
}

}  // namespace

nlohmann::ordered_json to_json(const DroneTailscale& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["connected"] = status.connected;
  out["name"] = status.name;
  return out;
}

std::string tailnet_error_message(const Error& error) {
  if (error.kind == ErrorKind::Timeout || error.kind == ErrorKind::Connect) return kUnreachableDevice;
  return kSignInFailed;
}

platform::Result<DroneTailscale> tailscale_status(const std::string& url, const TailscaleTiming& timing) {
  auto body = TRY(send_to_daemon(url, {"GET", "/api/tailscale", std::nullopt, timing.status}));
  struct Reply {
    bool logged_in = false;
    std::string tailnet;
    std::string dns_name;
  };
  auto reply = read_reply(body, [](const json::Value& v) -> json::Read<Reply> {
    Reply r;
    if (auto read = json::read_record(v, "StatusResponse", {json::defaulted("loggedIn", r.logged_in),
                                                             json::defaulted("tailnet", r.tailnet),
                                                             json::defaulted("dnsName", r.dns_name)});
        !read) {
      return std::unexpected(std::move(read.error()));
    }
    return r;
  });
  if (!reply) return platform::fail(kSignInFailed);
  DroneTailscale status;
  status.connected = reply->logged_in;
  std::string name = reply->dns_name;
  while (name.ends_with('.')) name.pop_back();
  status.name = name.empty() ? reply->tailnet : name;
  return status;
}

platform::Result<std::string> tailscale_login(const std::string& url, const TailscaleTiming& timing) {
  auto body = TRY(send_to_daemon(url, {"POST", "/api/tailscale/connection", std::nullopt, timing.sign_in}));
  auto reply = read_reply(body, [](const json::Value& v) -> json::Read<std::optional<std::string>> {
    std::optional<std::string> auth_url;
    if (auto read = json::read_record(v, "ConnectResponse", {json::optional("authURL", auth_url)}); !read) {
      return std::unexpected(std::move(read.error()));
    }
    return auth_url;
  });
  if (!reply) return platform::fail(kSignInFailed);
  if (!*reply || (*reply)->empty()) return std::string();
  // The link is for the operator's browser: only a web address may come from the drone.
  auto link = web_address(**reply);
  if (!link) return platform::fail(kSignInFailed);
  return std::move(*link);
}

platform::Status set_device_control_server(const std::string& url, const std::string& control_server,
                                           const TailscaleTiming& timing) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["authKey"] = "";
  body["controlServer"] = control_server;
  Exchange what{"PUT", "/api/tailscale/control", body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                timing.sign_in};
  what.read_body = false;
  TRY(send_to_daemon(url, what));
  return {};
}

}  // namespace flasher_ops::drone
