// The shared task run time: a multi-threaded asio io_context for long-running work (commands,
// timers, sockets) and a separate pool for blocking work (decompression, hashing, USB).
// It is created on the first use and lives until the process ends or shutdown_runtime().
#pragma once

#include <asio/any_io_executor.hpp>
#include <functional>

namespace platform::webview {

// Runs `task` on one of the run time's workers. The caller never waits for it; anything the
// task throws is caught and reported on standard error.
void spawn(std::function<void()> task);

// Runs `task` on the blocking pool, which is separate from the async workers so that long
// blocking calls cannot starve timers and sockets.
void spawn_blocking(std::function<void()> task);

// The async workers' executor, for asio::co_spawn and timers.
asio::any_io_executor executor();

// Stops both pools and joins their threads. Called by App::run() on its way out; tasks still
// queued are dropped.
void shutdown_runtime();

}  // namespace platform::webview
