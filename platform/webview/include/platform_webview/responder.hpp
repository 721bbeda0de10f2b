// A command call from a page and the one answer it gets.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform_core/result.hpp"

namespace platform::webview {

// Answers one command call exactly once. Copies share the answer: the first resolve/reject
// wins and later ones are ignored. When the last copy is destroyed without an answer, the
// call is rejected with "Command <name> ended without an answer", so a page promise never
// stays pending because a body forgot to answer. Safe to use from any thread.
class Responder {
 public:
  using Deliver = std::function<void(platform::Result<nlohmann::ordered_json>)>;

  Responder() = default;  // answers nobody; for tests and internal calls
  Responder(std::string command, Deliver deliver);

  void resolve(nlohmann::ordered_json value) const;
  void reject(std::string message) const;
  void answer(platform::Result<nlohmann::ordered_json> outcome) const;
  bool answered() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// One call of an application command by the page in a window.
struct CommandCall {
  std::string name;      // e.g. "list_boards"
  nlohmann::json args;   // always a JSON object ({} for calls without arguments)
  std::string window;    // label of the calling window ("main")
  Responder responder;
};

class AppHandle;

// The application's one command handler, called on the main thread for every call whose name
// is not a framework call. Returns false when it does not know the command; the call is then
// rejected with "Command <name> not found". A handler that throws has its call rejected with
// the exception's text (unless it answered already).
using CommandHandler = std::function<bool(const AppHandle&, CommandCall&)>;

}  // namespace platform::webview
