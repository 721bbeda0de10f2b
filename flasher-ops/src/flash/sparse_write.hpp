// Writing decoded image data into the output file. Card images are mostly empty space: in a
// fresh regular file, blocks of zeros are skipped rather than written, which leaves holes that
// read back as zeros (less to write, less disk used). The caller sets the file's final length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform_core/result.hpp"

namespace flasher_ops::flash {

// The granularity of the holes: a page, the smallest hole a file system keeps.
inline constexpr std::size_t sparse_block_bytes = 4096;

// All of `data` at `offset` with pwrite, or at the descriptor's position when offset is nothing.
// Fails with "Write error: {}".
platform::Status write_at(int fd, const std::uint8_t* data, std::size_t size, std::optional<std::uint64_t> offset);

// `data` at `offset`, leaving out every whole zero block (aligned to `data`, so to `offset`).
// Only for a fresh regular file: anywhere else a skipped block would keep old bytes.
platform::Status write_sparse(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset);

}  // namespace flasher_ops::flash
