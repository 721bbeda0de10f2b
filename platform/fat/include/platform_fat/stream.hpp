// The byte stream a FAT volume lives on: a partition, an image file, a cached card. Positions
// are counted from the start of the volume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform_core/result.hpp"

namespace platform::fat {

class Stream {
 public:
  virtual ~Stream() = default;

  // At the current position; 0 means the end of the stream.
  virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
  // At the current position; 0 means nothing could be written.
  virtual Result<std::size_t> write(std::span<const std::uint8_t> data) = 0;
  // Absolute position from the start; returns it.
  virtual Result<std::uint64_t> seek(std::uint64_t position) = 0;
  virtual Status flush() = 0;
  // Bytes in the stream; the volume must fit in them.
  virtual std::uint64_t size() const = 0;

  // The whole buffer from the current position, through as many reads or writes as it takes.
  Status read_exact(std::span<std::uint8_t> buffer);
  Status write_all(std::span<const std::uint8_t> data);
};

}  // namespace platform::fat
