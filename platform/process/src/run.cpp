// Runs a child to its end on asio: its output pipes and its pidfd are waited on by the run
// time, the time limit is a timer that kills the child's process group. The blocking form runs
// the same coroutine on an io_context of its own.
#include "platform_process/run.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <exception>
#include <memory>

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

#include "spawn.hpp"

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
asio::awaitable<int> wait_exit(pid_t pid, detail::UniqueFd pidfd) {
  auto executor = co_await asio::this_coro::executor;
  if (pidfd) {
    asio::posix::stream_descriptor watch(executor, pidfd.release());
    co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, use_tuple);
  }
  asio::steady_timer poll(executor);
  while (true) {
    int status = 0;
    pid_t rc = ::waitpid(pid, &status, WNOHANG);
    if (rc == pid) co_return status;
    if (rc < 0 && errno != EINTR) co_return -1;
    poll.expires_after(std::chrono::milliseconds(10));
    co_await poll.async_wait(use_tuple);
  }
}

struct Watch {
  bool timed_out = false;
  bool finished = false;
};

asio::awaitable<std::expected<Outcome, StartFailure>> run_child(Command command) {
  auto executor = co_await asio::this_coro::executor;
  auto child = detail::spawn(command);
  if (!child) co_return std::unexpected(std::move(child.error()));
  const pid_t pid = child->pid;
  if (command.on_start) command.on_start(pid);

  for (int fd : {child->out.get(), child->err.get(), child->input.get()}) {
    if (fd >= 0) set_nonblocking(fd);
  }
  std::optional<asio::posix::stream_descriptor> out;
  std::optional<asio::posix::stream_descriptor> err;
  if (child->out) out.emplace(executor, child->out.release());
  if (child->err) err.emplace(executor, child->err.release());
  std::optional<asio::posix::stream_descriptor> in;
  if (child->input) in.emplace(executor, child->input.release());

  auto watch = std::make_shared<Watch>();
  asio::steady_timer limit(executor);
  if (command.time_limit) {
    limit.expires_after(*command.time_limit);
    limit.async_wait([watch, pid](const std::error_code& ec) {
      if (ec || watch->finished) return;
      watch->timed_out = true;
      detail::kill_group(pid);
    });
  }

  Outcome outcome;
  using namespace asio::experimental::awaitable_operators;
  int status = -1;
  if (!out) {
    status = co_await wait_exit(pid, std::move(child->pidfd));  // the streams are this process's
  } else if (in) {
    status = co_await (
        (read_all(*out, outcome.out, command.max_output_bytes) &&
         read_all(*err, outcome.err, command.max_output_bytes) && write_all(*in, *command.input)) &&
        wait_exit(pid, std::move(child->pidfd)));
  } else {
    status = co_await ((read_all(*out, outcome.out, command.max_output_bytes) &&
                        read_all(*err, outcome.err, command.max_output_bytes)) &&
                       wait_exit(pid, std::move(child->pidfd)));
  }
  watch->finished = true;
  limit.cancel();

  outcome.timed_out = watch->timed_out;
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
