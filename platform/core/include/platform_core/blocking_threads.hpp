// The size of a pool for blocking work, the same wherever one is made.
#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>

namespace platform {

// One thread per core, for work that keeps every core busy for a while (decoding a large
// compressed file takes them all for seconds), and a few beyond, so that short blocking work
// queued behind it still starts at once.
inline std::size_t blocking_pool_threads() { return std::max(4u, std::thread::hardware_concurrency()) + 4; }

}  // namespace platform
