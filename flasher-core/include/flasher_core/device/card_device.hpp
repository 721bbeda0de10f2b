// The card as one random-access byte stream, as the writer, the block cache and the FAT
// customisation see it. Implemented by the raw block device, by an image file and by USB boards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <flasher_core/device/byte_reader.hpp>
#include <platform_core/result.hpp>

namespace flasher_core::device {

class BlockQueue;

struct SeekFrom {
  enum class Origin { start, end, current };
  Origin origin = Origin::start;
  std::int64_t offset = 0;  // for start: the position (must not be negative)
  std::uint64_t position = 0;

  static SeekFrom start(std::uint64_t position) { return {Origin::start, 0, position}; }
  static SeekFrom end(std::int64_t offset) { return {Origin::end, offset, 0}; }
  static SeekFrom current(std::int64_t offset) { return {Origin::current, offset, 0}; }
};

class CardDevice : public ByteReader {
 public:
  // Returns the bytes written; advances the position by them.
  virtual platform::Result<std::size_t> write(std::span<const std::uint8_t> data) = 0;
  virtual platform::Status flush() = 0;
  // Returns the new position, counted from the start.
  virtual platform::Result<std::uint64_t> seek(SeekFrom target) = 0;
  // Makes everything written so far durable on the medium.
  virtual platform::Status sync() = 0;

  // Makes later reads come from the medium rather than from a cache of what was written.
  // Devices without such a cache have nothing to do.
  virtual platform::Status drop_cache() { return {}; }

  // Queued whole-block transfers beside the ordinary ones, or null where the card has none.
  // Ordinary transfers must not be mixed in while queued ones are in flight.
  virtual BlockQueue* block_queue() { return nullptr; }

  // Repeats read until the buffer is full; the end of the stream before that is an error.
  platform::Status read_exact(std::span<std::uint8_t> buffer);
  // Repeats write until every byte is written; a write that takes nothing is an error.
  platform::Status write_all(std::span<const std::uint8_t> data);
};

}  // namespace flasher_core::device
