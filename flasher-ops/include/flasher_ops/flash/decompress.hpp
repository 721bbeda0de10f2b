// Decompressing an xz or gzip image into a raw image file, in chunks of at most 64 KiB, with
// progress and a cancel test before every chunk. Every xz stream and every gzip member of the
// file is decoded, as xz -d and gzip -d do. An xz file of several blocks, read from and written
// to regular files, has its blocks decoded at once by the calling thread and further jobs on
// the blocking pool. Blocking: run it on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "flasher_ops/flash/flasher_state.hpp"
#include "flasher_ops/flash/progress.hpp"
#include "platform_core/result.hpp"

namespace flasher_ops::flash {

// Small enough that the decoded chunk is still in the cache when it is scanned for zeros and
// written out; a larger chunk costs each of those passes a trip to memory.
inline constexpr std::size_t decompress_chunk_bytes = 64u << 10;

// Bytes written to `output` (created or truncated), or one of "Failed to open image: {}",
// "Failed to create decompressed file: {}", "Flash cancelled" (the output is removed),
// "Decompression error: {}", "Write error: {}" (the output is left as written so far).
platform::Result<std::uint64_t> decompress_image(const std::filesystem::path& source,
                                                 const std::filesystem::path& output,
                                                 const CancelFlag& cancel, const SharedSink& sink,
                                                 bool gzip);

// gzip when the path, ASCII letters lower-cased, ends in ".gz"; xz otherwise.
bool is_gzip_name(std::string_view path);

}  // namespace flasher_ops::flash
