// One HTTP request to the debug API on 127.0.0.1, as a client on the same machine sends it.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora_flasher::testing {

struct DebugReply {
  CURLcode code = CURLE_OK;  // the transfer's own outcome; status stays 0 when it failed
  long status = 0;
  std::string body;
  std::string content_type;
};

// Sends exactly `headers` (nothing added), and `body` when there is one; no proxy, at most 30 s.
DebugReply debug_request(int port, const std::string& method, const std::string& target,
                         const std::vector<std::string>& headers, const std::optional<std::string>& body);

}  // namespace velmora_flasher::testing
