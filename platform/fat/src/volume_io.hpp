// Positioned whole-buffer reads and writes on the volume's stream.
#pragma once

#include <cstdint>
#include <span>

#include "platform_core/result.hpp"
#include "platform_fat/stream.hpp"

namespace platform::fat {

Status read_at(Stream& stream, std::uint64_t offset, std::span<std::uint8_t> buffer);
Status write_at(Stream& stream, std::uint64_t offset, std::span<const std::uint8_t> data);

}  // namespace platform::fat
