// Requests whose answer is kept as far as it came.
#include "http_clients/http_exchange.hpp"

#include <functional>

#include <fmt/format.h>

#include "flasher_ops/blocking_pool/run_blocking.hpp"

namespace flasher_ops::http_clients {

// Streams one request and collects head, body and error side by side, so that a failure does not
// discard what had already arrived. The two handlers run inside client.stream and can stop it by
// returning false; each leaves a flag that tells a deliberate stop from a real failure afterwards.
// exchange_async runs the same function on the blocking pool.
Exchange exchange(const platform::http::Client& client, const platform::http::Request& request,
                  const ExchangeOptions& options) {
  Exchange result;
  bool too_large = false;
  bool unwanted = false;
  platform::http::StreamHandlers handlers;
  handlers.on_head = [&](const platform::http::ResponseHead& head) {
    result.head = head;
    unwanted = options.body_of_success_only && !head.success();
    return !unwanted;
  };
  handlers.on_data = [&](std::span<const std::byte> piece) {
    // The body never outgrows the cap, so the subtraction cannot wrap. With a cap of 10 and 8
    // bytes held, a piece of 2 fits, while one of 3 is dropped whole.
    if (piece.size() > options.max_body_bytes - result.body.size()) {
      too_large = true;
      return false;
    }
    result.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  };
  auto head = client.stream(request, handlers);
  // The flags are tested before the stream's own result, because a stop asked for by a handler
  // must not be reported as a transport error. An unwanted body leaves the head set and no error.
  if (unwanted) return result;
  if (too_large) {
    result.error = platform::http::Error{platform::http::ErrorKind::TooLarge, platform::http::Stage::Body,
                                         fmt::format("The answer is longer than {} bytes", options.max_body_bytes)};
  } else if (!head) {
    result.error = head.error();
  } else {
    result.head = std::move(*head);
  }
  return result;
}

asio::awaitable<Exchange> exchange_async(std::shared_ptr<platform::http::Client> client,
                                         platform::http::Request request, ExchangeOptions options) {
  // The closure owns the request and a share of the client, so both outlive this call while the
  // pool runs it.
  std::function<Exchange()> work = [client = std::move(client), request = std::move(request), options] {
    return exchange(*client, request, options);
  };
  auto answered = blocking_pool::run_blocking(std::move(work));
  co_return co_await std::move(answered);
}

}  // namespace flasher_ops::http_clients
