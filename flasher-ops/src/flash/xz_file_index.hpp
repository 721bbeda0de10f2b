// The index of a whole .xz file: where every block of every concatenated stream lies and how
// much it decodes to, read from the end of each stream without decoding any block.
#pragma once

#include <lzma.h>

#include <cstdint>
#include <memory>

#include "platform_core/result.hpp"

namespace flasher_ops::flash {

struct XzIndexEnd {
  void operator()(lzma_index* index) const { lzma_index_end(index, nullptr); }
};
using XzIndex = std::unique_ptr<lzma_index, XzIndexEnd>;

// The most memory the index of one file may take: some 65000 blocks in one stream (a 64 GiB
// image in 1 MiB blocks), or about 3300 streams. liblzma joins the index of each stream it reads
// (backwards) in front of all those read before, so the work grows with the square of the
// streams: a few thousand take a fraction of a second, a hostile file of a hundred thousand tiny
// streams would take minutes. A file beyond this is decoded by the streaming decoder instead.
inline constexpr std::uint64_t xz_index_memory_limit = 1ull << 20;

// Reads the file's structure with pread (the descriptor's position stays where it is). liblzma
// checks every stream header against its footer, every index against its footer, and the
// stream padding; the blocks themselves are checked only when they are decoded. Fails with
// liblzma's text ("Compressed data is corrupt", "Memory usage limit reached", ...) or the
// read's own error.
platform::Result<XzIndex> read_xz_index(int fd, std::uint64_t file_size);

}  // namespace flasher_ops::flash
