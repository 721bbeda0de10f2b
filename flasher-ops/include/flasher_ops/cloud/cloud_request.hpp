// One exchange with Velmora Cloud: where it may go, the credentials of the authenticated ones,
// the size of what comes back, and the wording of a refused request. The operations here take
// the session token as an argument; they never see the session store.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform_core/result.hpp"
#include "platform_http/client.hpp"

namespace flasher_ops::cloud {

// The failure that makes a command forget the session; recognised by this exact text.
inline constexpr std::string_view signed_out_message = "Signed out of Velmora Cloud — sign in again.";

bool is_signed_out(std::string_view message);

// A cloud reply is a few records; anything larger is not one.
inline constexpr std::size_t max_reply_bytes = 4 * 1024 * 1024;

// A request that received a response.
struct CloudResponse {
  int status = 0;
  // The whole body, or why it could not be read: cut off, too slow, larger than
  // max_reply_bytes. Empty for a status whose body the caller did not want.
  platform::Result<std::string> body;

  bool success() const { return status >= 200 && status < 300; }
};

// Sends the request as it is, with no credentials of its own. Only https leaves this computer:
// plain http is refused unless it goes to a loopback address (local deployments and tests).
// No response at all: "could not reach Velmora Cloud: {}". The body of a status in `unread`
// is not read.
platform::Result<CloudResponse> cloud_send(const platform::http::Client& client, platform::http::Request request,
                                           std::span<const int> unread = {});

// Whether a caller reads the body of a success.
enum class SuccessBody { Read, Unread };

// An authenticated request: a blank token (Unicode white space only) is the signed-out failure
// and nothing is sent; the token goes out as "Authorization: Bearer {}" exactly as stored; 401
// is the signed-out failure; any other status outside 200-299 is worded by cloud_error_body.
// The token never appears in a message. With SuccessBody::Unread a success comes back at its
// head, its body empty and never read.
platform::Result<CloudResponse> cloud_request(const platform::http::Client& client, platform::http::Request request,
                                              std::string_view token, SuccessBody success_body = SuccessBody::Read);

// "Velmora Cloud returned {status} {reason}: {detail}", the detail being the body's "message"
// (or else "error") when it is a JSON string, else the whole body as text.
std::string cloud_error_body(const CloudResponse& response);

// The request of an operation: the base URL followed by the path, and the JSON body if any.
platform::http::Request cloud_json_request(std::string method, std::string url, std::optional<std::string> json_body = {});

}  // namespace flasher_ops::cloud
