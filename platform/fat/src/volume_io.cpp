// Positioned whole-buffer transfers: a seek, then the stream's own whole-buffer loop.
#include "volume_io.hpp"

#include <platform_core/try.hpp>

namespace platform::fat {

Status read_at(Stream& stream, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  TRY(stream.seek(offset));
  return stream.read_exact(buffer);
}

Status write_at(Stream& stream, std::uint64_t offset, std::span<const std::uint8_t> data) {
  TRY(stream.seek(offset));
  return stream.write_all(data);
}

}  // namespace platform::fat
