// A Tang key server's advertisement, fetched for a card's disk encryption: GET <server>/adv,
// checked to have the shape of a JSON Web Signature, and returned exactly as the server sent it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "platform_core/result.hpp"

namespace flasher_ops::tang {

// A JSON object with a string "payload" and either a string "signature" or a non-empty
// "signatures" array; otherwise "Tang advertisement is not JSON" or "response is not a Tang
// advertisement (no payload/signatures)".
platform::Status check_tang_advertisement(std::string_view text);

struct TangFetch {
  // The whole request, connecting to the last byte.
  std::chrono::milliseconds time_limit = std::chrono::seconds(8);
  // An advertisement is a few KiB; a longer answer is refused.
  std::size_t max_bytes = 1u << 20;
};

// Each call builds an HTTP client of its own and keeps nothing.
asio::awaitable<platform::Result<std::string>> fetch_tang_adv(std::string url, TangFetch fetch = {});

}  // namespace flasher_ops::tang
