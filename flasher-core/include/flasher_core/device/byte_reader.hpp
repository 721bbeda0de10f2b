// A readable byte stream: the image handed to the writer, and the read side of every card.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <flasher_core/device/read_ahead.hpp>
#include <platform_core/result.hpp>

namespace flasher_core::device {

class ByteReader {
 public:
  virtual ~ByteReader() = default;

  // Reads at the current position; 0 means the end of the stream. Implementations repeat a
  // read that a signal interrupted, so an error here is a real one.
  virtual platform::Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;

  // Reads of the rest of the stream, from the current position, queued `depth` at a time; null
  // where the stream has none. While it lives the stream is read only through it.
  virtual std::unique_ptr<ReadAhead> read_ahead(unsigned depth);
};

}  // namespace flasher_core::device
