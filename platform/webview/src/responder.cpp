// One answer per command call, whatever the body does.
#include "platform_webview/responder.hpp"

#include <atomic>
#include <fmt/format.h>

namespace platform::webview {

// Delivers one outcome per command, from whichever thread answers first. Copies of a responder
// share one Shared, whose flag lets the first answer through and drops later ones. When the last
// copy goes unanswered, its destructor delivers an error, so the caller is not left waiting.
struct Responder::Shared {
  std::string command;
  Deliver deliver;
  std::atomic<bool> done{false};

  void send(platform::Result<nlohmann::ordered_json> outcome) {
    if (done.exchange(true)) return;
    if (deliver) deliver(std::move(outcome));
  }

  ~Shared() {
    if (!done.load()) send(platform::fail(fmt::format("Command {} ended without an answer", command)));
  }
};

Responder::Responder(std::string command, Deliver deliver)
    : shared_(std::make_shared<Shared>()) {
  shared_->command = std::move(command);
  shared_->deliver = std::move(deliver);
}

void Responder::resolve(nlohmann::ordered_json value) const { answer(std::move(value)); }

void Responder::reject(std::string message) const { answer(platform::fail(std::move(message))); }

void Responder::answer(platform::Result<nlohmann::ordered_json> outcome) const {
  if (shared_) shared_->send(std::move(outcome));
}

// A responder without shared state counts as answered, since it can deliver nothing.
bool Responder::answered() const { return !shared_ || shared_->done.load(); }

}  // namespace platform::webview
