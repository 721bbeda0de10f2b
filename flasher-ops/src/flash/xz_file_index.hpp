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

// The most memory the index of one file may take: about two million blocks (or a hundred
// thousand streams), far more than any image holds, while a hostile file cannot make us hold
// (or walk) more than this.
inline constexpr std::uint64_t xz_index_memory_limit = 32ull << 20;

// Reads the file's structure with pread (the descriptor's position stays where it is). liblzma
// checks every stream header against its footer, every index against its footer, and the
// stream padding; the blocks themselves are checked only when they are decoded. Fails with
// liblzma's text ("Compressed data is corrupt", "Memory usage limit reached", ...) or the
// read's own error.
platform::Result<XzIndex> read_xz_index(int fd, std::uint64_t file_size);

}  // namespace flasher_ops::flash
