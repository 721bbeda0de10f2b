// One HTTP request whose answer is kept as far as it came: the status and headers even when
// the body then broke off, was cut at its cap, or was not wanted. The services of the
// connectivity commands word their messages from exactly that.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "platform_http/client.hpp"

namespace flasher_ops::http_clients {

struct Exchange {
  std::optional<platform::http::ResponseHead> head;  // the final response's head, once it came
  std::string body;                                   // as much of the body as was read
  std::optional<platform::http::Error> error;         // the request or its body failed
};

struct ExchangeOptions {
  // A longer body fails the exchange with ErrorKind::TooLarge.
  std::size_t max_body_bytes = 1u << 20;
  // The body of an answer outside 200-299 is not read.
  bool body_of_success_only = false;
};

Exchange exchange(const platform::http::Client& client, const platform::http::Request& request,
                  const ExchangeOptions& options);

// The same on the blocking pool, awaited.
asio::awaitable<Exchange> exchange_async(std::shared_ptr<platform::http::Client> client,
                                         platform::http::Request request, ExchangeOptions options);

}  // namespace flasher_ops::http_clients
