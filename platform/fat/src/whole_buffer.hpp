// Whole-buffer loops over a read or a write that may move fewer bytes than it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform_core/result.hpp"
#include "platform_core/try.hpp"

namespace platform::fat {

// `read(rest)` until the buffer is full; a read of 0 bytes before that is a failure.
template <typename Read>
Status read_whole(std::span<std::uint8_t> buffer, Read read) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = TRY(read(buffer.subspan(done)));
    if (n == 0) return fail("failed to fill whole buffer");
    done += n;
  }
  return {};
}

// `write(rest)` until all of `data` is written; a write of 0 bytes before that is a failure.
template <typename Write>
Status write_whole(std::span<const std::uint8_t> data, Write write) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = TRY(write(data.subspan(done)));
    if (n == 0) return fail("failed to write whole buffer");
    done += n;
  }
  return {};
}

}  // namespace platform::fat
