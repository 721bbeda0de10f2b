// Runs a child to its end on asio: its output pipes and its pidfd are waited on by the run
// time; the time limit is a timer that races them and then kills the child's process group
// (through RunningChild, never after the reap). The blocking form runs
// the same coroutine on an io_context of its own.
#include "platform_process/run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <exception>
#include <memory>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "platform_process/running_child.hpp"
#include "spawn.hpp"
#include <platform_core/try.hpp>

namespace platform::process {
namespace {

using asio::experimental::as_tuple;
constexpr auto use_tuple = as_tuple(asio::use_awaitable);

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

asio::awaitable<void> read_all(asio::posix::stream_descriptor& stream, std::string& text,
                               std::size_t limit) {
  std::array<char, 65536> buffer;
  while (true) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), use_tuple);
    if (n > 0 && text.size() < limit) text.append(buffer.data(), std::min(n, limit - text.size()));
    if (ec) co_return;  // end of file, or the pipe broke: either way nothing more comes
  }
}

asio::awaitable<void> write_all(asio::posix::stream_descriptor& stream, const std::string& text) {
  co_await asio::async_write(stream, asio::buffer(text), use_tuple);
  asio::error_code ignored;
  stream.close(ignored);
}

// Reaps the child. With a pidfd the run time tells when it has exited; without one (old
// kernels) it is polled.
asio::awaitable<int> wait_exit(std::shared_ptr<RunningChild> child) {
  auto executor = co_await asio::this_coro::executor;
  if (child->pidfd() >= 0) {
    if (const int watched = ::fcntl(child->pidfd(), F_DUPFD_CLOEXEC, 0); watched >= 0) {
      asio::posix::stream_descriptor watch(executor, watched);
      co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, use_tuple);
    }
  }
  asio::steady_timer poll(executor);
  while (true) {
    if (auto status = child->try_reap()) co_return *status;
    poll.expires_after(std::chrono::milliseconds(10));
    co_await poll.async_wait(use_tuple);
  }
}

void close_quietly(std::optional<asio::posix::stream_descriptor>& stream) {
  asio::error_code ignored;
  if (stream) stream->close(ignored);
}

asio::awaitable<std::expected<Outcome, StartFailure>> run_child(Command command) {
  auto executor = co_await asio::this_coro::executor;
  CO_TRY(auto spawned, detail::spawn(command));
  auto child = std::make_shared<RunningChild>(spawned.pid, std::move(spawned.pidfd));
  if (command.on_start) command.on_start(child);

  for (int fd : {spawned.out.get(), spawned.err.get(), spawned.input.get()}) {
    if (fd >= 0) set_nonblocking(fd);
  }
  std::optional<asio::posix::stream_descriptor> out;
  std::optional<asio::posix::stream_descriptor> err;
  if (spawned.out) out.emplace(executor, spawned.out.release());
  if (spawned.err) err.emplace(executor, spawned.err.release());
  std::optional<asio::posix::stream_descriptor> in;
  if (spawned.input) in.emplace(executor, spawned.input.release());

  Outcome outcome;
  using namespace asio::experimental::awaitable_operators;
  // The child has ended when it has been reaped and its output streams have closed; the
  // streams are this process's own when nothing is captured. Named locals only around co_await:
  // g++ 12 destroys some temporaries twice.
  auto run_to_end = [&]() -> asio::awaitable<int> {
    int status = -1;
    if (!out) {
      auto reaping = wait_exit(child);
      status = co_await std::move(reaping);
    } else if (in) {
      auto all = (read_all(*out, outcome.out, command.max_output_bytes) &&
                  read_all(*err, outcome.err, command.max_output_bytes) && write_all(*in, *command.input)) &&
                 wait_exit(child);
      status = co_await std::move(all);
    } else {
      auto all = (read_all(*out, outcome.out, command.max_output_bytes) &&
                  read_all(*err, outcome.err, command.max_output_bytes)) &&
                 wait_exit(child);
      status = co_await std::move(all);
    }
    co_return status;
  };

  int status = -1;
  if (!command.time_limit) {
    auto running = run_to_end();
    status = co_await std::move(running);
  } else {
    asio::steady_timer limit(executor, *command.time_limit);
    auto running = run_to_end();
    auto expiry = limit.async_wait(use_tuple);
    auto either = std::move(running) || std::move(expiry);
    auto first = co_await std::move(either);
    if (first.index() == 0) {
      status = std::get<0>(first);
    } else {
      // At the limit the waits above have been cancelled. The group goes only while the child
      // is unreaped; a descendant that left the group may keep the output pipes open, so they
      // are closed here rather than read to their end.
      outcome.timed_out = true;
      child->signal_group(SIGKILL);
      close_quietly(out);
      close_quietly(err);
      close_quietly(in);
      auto reaping = wait_exit(child);
      status = co_await std::move(reaping);
    }
  }

  if (status >= 0 && WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  } else if (status >= 0 && WIFSIGNALED(status)) {
    outcome.term_signal = WTERMSIG(status);
  }
  co_return outcome;
}

std::string trimmed(std::string_view text) {
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

asio::awaitable<std::expected<Outcome, StartFailure>> start_and_wait(Command command) {
  const std::string program = command.program;
  try {
    co_return co_await run_child(std::move(command));
  } catch (const std::exception& e) {
    co_return std::unexpected(StartFailure{0, e.what(), fmt::format("Failed to run {}: {}", program, e.what())});
  }
}

asio::awaitable<platform::Result<Outcome>> run_async(Command command) {
  auto waiting = start_and_wait(std::move(command));
  auto outcome = co_await std::move(waiting);
  if (!outcome) co_return platform::fail(std::move(outcome.error().message));
  co_return std::move(*outcome);
}

platform::Result<Outcome> run(const Command& command) {
  asio::io_context context;
  std::optional<platform::Result<Outcome>> result;
  asio::co_spawn(context, run_async(command),
                 [&](std::exception_ptr error, platform::Result<Outcome> value) {
                   if (error) {
                     result = platform::fail(fmt::format("Failed to run {}", command.program));
                   } else {
                     result = std::move(value);
                   }
                 });
  try {
    context.run();
  } catch (const std::exception& e) {
    return platform::fail(fmt::format("Failed to run {}: {}", command.program, e.what()));
  }
  if (!result) return platform::fail(fmt::format("Failed to run {}", command.program));
  return std::move(*result);
}

std::string describe_failure(const Outcome& outcome) {
  if (outcome.timed_out) return "did not finish in time";
  if (outcome.term_signal != 0) return fmt::format("was killed by signal {}", outcome.term_signal);
  std::string text = fmt::format("exited with status {}", outcome.exit_code);
  std::string detail = trimmed(outcome.err);
  if (detail.empty()) detail = trimmed(outcome.out);
  if (!detail.empty()) text += ": " + detail;
  return text;
}

}  // namespace platform::process
