// Decoding the blocks of an .xz file in parallel, each straight from its place in the file to
// its place in the output, for a source and an output that are both regular files.
//
// liblzma's threaded stream decoder keeps every block's whole output in memory until the blocks
// before it are written out (24 MiB a block for xz -6), so within a modest memory budget it
// gets only a few threads. Here a worker holds just its block's dictionary and two small
// buffers, and writes what it decodes with pwrite as it goes, so every core can work at once
// and no block waits for the one before it.
#pragma once

#include <chrono>
#include <cstdint>

#include "flash/xz_file_index.hpp"
#include "flasher_ops/flash/flasher_state.hpp"
#include "flasher_ops/flash/progress.hpp"
#include "platform_core/result.hpp"

namespace flasher_ops::flash {

// The memory all workers' decoders and buffers may take together. Where blocks need more than
// that, fewer workers decode at once, down to one: a file never fails for lack of it.
inline constexpr std::uint64_t xz_parallel_memory_limit = 256ull << 20;

// Decodes every block listed in `index` (which must list more than nothing) from `in` into `out` (a fresh regular file: zero
// blocks are left as holes, and the file gets its full length at the end). The calling thread
// decodes blocks too; the other workers run on the blocking pool, and one that starts after
// every block is taken simply ends. Progress is emitted by the calling thread only, at most
// every `progress_interval`, and 100 % at the end. Answers the decoded length, or
// "Flash cancelled", "Decompression error: {}" or "Write error: {}" after every worker has
// stopped touching the descriptors.
platform::Result<std::uint64_t> decode_xz_blocks(XzIndex index, int in, int out, const CancelFlag& cancel,
                                                 const SharedSink& sink,
                                                 std::chrono::milliseconds progress_interval,
                                                 std::uint64_t memory_limit = xz_parallel_memory_limit);

}  // namespace flasher_ops::flash
