// Reading a file whose path came from elsewhere (a user's directory, a store another process
// writes to) without letting a pipe, device or oversized file hang or swamp the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform_core/result.hpp"

namespace platform::files {

struct RegularFileRead {
  std::string bytes;       // the whole content; empty when too_large
  bool too_large = false;  // the file holds more than the limit
};

// Opens without blocking and without taking a controlling terminal, then judges the opened
// descriptor (not the path, which may be swapped meanwhile): anything but a regular file fails
// with "not a regular file". Other failures carry the system's text (strerror) alone, for the
// caller to put in its own message. At most max_bytes + 1 bytes are ever read.
platform::Result<RegularFileRead> read_regular_file(const std::filesystem::path& path,
                                                    std::size_t max_bytes = SIZE_MAX);

// The same on a descriptor the caller opened (non-blocking) in its own way, for example
// relative to a directory it has checked; the descriptor stays the caller's.
platform::Result<RegularFileRead> read_open_regular_file(int fd, std::size_t max_bytes = SIZE_MAX);

}  // namespace platform::files
