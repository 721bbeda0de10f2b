// Running a child process to its end, with its standard output and error captured.
// Failure to start is an error ("Failed to run <program>: <cause>"); a child that runs and
// exits non-zero, is killed or times out is an Outcome, for the caller to judge.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "platform_core/result.hpp"
#include "platform_process/command.hpp"

namespace platform::process {

// Blocks the calling thread until the child has ended.
platform::Result<Outcome> run(const Command& command);

// The same, awaited on the asio run time: the calling coroutine is suspended while the child
// runs and no thread is blocked. The coroutine's executor must belong to an io_context.
asio::awaitable<platform::Result<Outcome>> run_async(Command command);

// run_async for callers that word a failure to start themselves (with its error number).
asio::awaitable<std::expected<Outcome, StartFailure>> start_and_wait(Command command);

// A short text for an unsuccessful outcome: "exited with status 2: <stderr, trimmed>",
// "was killed by signal 9", "did not finish in time".
std::string describe_failure(const Outcome& outcome);

}  // namespace platform::process
