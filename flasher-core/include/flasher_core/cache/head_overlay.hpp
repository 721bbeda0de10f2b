// The card as the boot-partition steps must see it while its first megabyte is still held in
// memory: bytes inside the image head are read from and written into the head (which the
// writer puts on the card last), every other byte goes to the card. Without it, a boot
// partition that starts inside the first megabyte would be changed on the card and then
// overwritten by the head at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <flasher_core/device/card_device.hpp>
#include <platform_core/result.hpp>

namespace flasher_core::cache {

class HeadOverlay final : public device::CardDevice {
 public:
  HeadOverlay(device::CardDevice& card, std::span<std::uint8_t> head) : card_(card), head_(head) {}

  platform::Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  platform::Result<std::size_t> write(std::span<const std::uint8_t> data) override;
  platform::Status flush() override { return card_.flush(); }
  platform::Result<std::uint64_t> seek(device::SeekFrom target) override;
  platform::Status sync() override { return card_.sync(); }

 private:
  device::CardDevice& card_;
  std::span<std::uint8_t> head_;
  std::uint64_t position_ = 0;
};

}  // namespace flasher_core::cache
