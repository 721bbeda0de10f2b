// A readable byte stream: the image handed to the writer, and the read side of every card.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <platform_core/result.hpp>

namespace flasher_core::device {

class ByteReader {
 public:
  virtual ~ByteReader() = default;

  // Reads at the current position; 0 means the end of the stream. Implementations repeat a
  // read that a signal interrupted, so an error here is a real one.
  virtual platform::Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

}  // namespace flasher_core::device
