// The card's block device as a CardDevice: every transfer is whole 4096-byte blocks at
// multiples of 4096, with read-modify-write for the partly covered edge blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <span>

#include <flasher_core/device/block_queue.hpp>
#include <flasher_core/device/card_device.hpp>
#include <flasher_core/device/device_file.hpp>

namespace flasher_core::device {

inline constexpr std::uint64_t kDeviceBlock = 4096;

class RawDevice final : public CardDevice {
 public:
  // `end` is the device's size as probed by the caller: transfers stop there, so that a device
  // whose size is not a multiple of the block size can be written to its last byte.
  RawDevice(std::unique_ptr<DeviceFile> file, std::uint64_t end);
  ~RawDevice() override;
  RawDevice(RawDevice&&) noexcept;
  RawDevice& operator=(RawDevice&&) noexcept;

  platform::Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  platform::Result<std::size_t> write(std::span<const std::uint8_t> data) override;
  platform::Status flush() override { return {}; }
  platform::Result<std::uint64_t> seek(SeekFrom target) override;
  platform::Status sync() override;
  platform::Status drop_cache() override;
  // Opened on first use when the file does direct I/O and the system allows io_uring.
  BlockQueue* block_queue() override;

  std::uint64_t position() const { return position_; }
  DeviceFile& file() { return *file_; }

 private:
  platform::Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer);
  platform::Status write_span_at(std::uint64_t offset, std::span<const std::uint8_t> data);

  std::unique_ptr<DeviceFile> file_;
  std::uint64_t end_;  // the device's size; grows when a regular file is written past its end
  std::uint64_t position_ = 0;
  std::unique_ptr<BlockQueue> queue_;
  bool queue_tried_ = false;
};

// How many transfers a raw device keeps in flight.
inline constexpr unsigned kRawQueueDepth = 8;

// Positioned read of exactly buffer.size() bytes with zero fill past the end of the device.
// `end` is the device's size: no read is issued at or beyond it.
SysResult<void> device_read_at(DeviceFile& file, std::uint64_t offset,
                               std::span<std::uint8_t> buffer, std::uint64_t end);

}  // namespace flasher_core::device
