// The stream may return short counts (a cache never crosses its block boundary), so both loop.
#include "platform_fat/stream.hpp"

#include "whole_buffer.hpp"

namespace platform::fat {

Status Stream::read_exact(std::span<std::uint8_t> buffer) {
  return read_whole(buffer, [this](std::span<std::uint8_t> rest) { return read(rest); });
}

Status Stream::write_all(std::span<const std::uint8_t> data) {
  return write_whole(data, [this](std::span<const std::uint8_t> rest) { return write(rest); });
}

}  // namespace platform::fat
