// The first bytes of a card as a card of their own: what the boot-partition steps may touch
// after an image shorter than the card was written. Reads stop and writes fail at its end, and
// its end is where a seek from the end starts, so a partition table that claims the stale
// bytes behind the image is refused like one that claims more than the card.
#pragma once

#include <cstdint>

#include <flasher_core/device/card_device.hpp>

namespace flasher_core::device {

class CardPrefix final : public CardDevice {
 public:
  CardPrefix(CardDevice& card, std::uint64_t length) : card_(card), length_(length) {}

  platform::Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  platform::Result<std::size_t> write(std::span<const std::uint8_t> data) override;
  platform::Status flush() override { return card_.flush(); }
  platform::Result<std::uint64_t> seek(SeekFrom target) override;
  platform::Status sync() override { return card_.sync(); }
  platform::Status drop_cache() override { return card_.drop_cache(); }

 private:
  CardDevice& card_;
  std::uint64_t length_;
  std::uint64_t position_ = 0;
};

}  // namespace flasher_core::device
