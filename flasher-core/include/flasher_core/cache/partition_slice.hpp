// A byte range of the card (the boot partition) as the stream the FAT layer works on,
// positions counted from the start of the range. Its inner stream is the card itself or a
// block cache over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include <flasher_core/cache/block_cache.hpp>
#include <flasher_core/device/card_device.hpp>
#include <platform_core/result.hpp>
#include <platform_fat/stream.hpp>

namespace flasher_core::cache {

class PartitionSlice final : public platform::fat::Stream {
 public:
  using Inner = std::variant<BlockCache*, device::CardDevice*>;

  // Over a device, the creator has already positioned it at `start`; a cache is positioned here.
  PartitionSlice(Inner inner, std::uint64_t start, std::uint64_t length);

  platform::Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  platform::Result<std::size_t> write(std::span<const std::uint8_t> data) override;
  // From the start of the slice; outside [0, length] is "invalid seek".
  platform::Result<std::uint64_t> seek(std::uint64_t position) override;
  platform::Status flush() override;
  std::uint64_t size() const override { return length_; }

  std::uint64_t start() const { return start_; }
  std::uint64_t position() const { return position_; }

 private:
  Inner inner_;
  std::uint64_t start_;
  std::uint64_t position_ = 0;
  std::uint64_t length_;
};

}  // namespace flasher_core::cache
