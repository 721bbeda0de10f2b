// Dispatch: find the command, run it here or in a task of its own, answer once.
#include "dispatcher/dispatch_command.hpp"

#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace velmora_flasher::dispatcher {
namespace {

// Routes a call to its command's body and turns the outcome, be it a reply, an error or an
// exception, into the answer on the call's responder. dispatch_command runs a main-thread body at
// once, starts an async body as a coroutine and moves other calls into a spawned task; on the last
// two paths the caller's call has been moved from. thrown_message rethrows the stored exception to
// read its text, and a type not derived from std::exception yields only "Command x failed".
std::string thrown_message(std::string_view command, std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return fmt::format("Command {} failed: {}", command, e.what());
  } catch (...) {
    return fmt::format("Command {} failed", command);
  }
}

// Nothing a body throws may cross the command channel: it becomes the call's failure.
void run_and_answer(const Command& command, const CommandHost& host, platform::webview::CommandCall& call) {
  Reply reply = [&]() -> Reply {
    try {
      return command.body(host, CommandArgs(command.name, call.args));
    } catch (...) {
      return platform::fail(thrown_message(command.name, std::current_exception()));
    }
  }();
  // Answering outside the try keeps an exception from the responder from causing a second answer.
  call.responder.answer(std::move(reply));
}

asio::awaitable<void> run_async_and_answer(const Command* command, std::shared_ptr<const CommandHost> host,
                                           platform::webview::CommandCall call) {
  // A placeholder that both the try and the catch path overwrite.
  Reply reply = platform::fail("");
  try {
    // A named awaitable: g++ 12 destroys temporaries of a co_await expression twice.
    auto body = command->async_body(host, std::move(call.args));
    reply = co_await std::move(body);
  } catch (...) {
    reply = platform::fail(thrown_message(command->name, std::current_exception()));
  }
  call.responder.answer(std::move(reply));
}

}  // namespace

bool dispatch_command(std::shared_ptr<const CommandHost> host, platform::webview::CommandCall& call,
                      std::span<const Command> table) {
  const Command* command = find_command(table, call.name);
  if (!command) return false;
  if (command->runs == Runs::main_thread) {
    run_and_answer(*command, *host, call);
    return true;
  }
  if (command->async_body) {
    // Taken before host is moved into the work, which then keeps the object alive.
    const CommandHost& spawner = *host;
    spawner.spawn_coroutine(run_async_and_answer(command, std::move(host), std::move(call)));
    return true;
  }
  const CommandHost& spawner = *host;
  // The lambda is mutable because run_and_answer takes the call by non-const reference.
  spawner.spawn([command, host = std::move(host), call = std::move(call)]() mutable {
    run_and_answer(*command, *host, call);
  });
  return true;
}

bool dispatch_command(const platform::webview::AppHandle& app, platform::webview::CommandCall& call) {
  return dispatch_command(std::make_shared<ApplicationHost>(app), call);
}

}  // namespace velmora_flasher::dispatcher
