// A board's storage as the card writing engine's device, with the write job's cancel flag:
// every read and write first looks at the flag, so a cancel stops the write at the next
// transfer. Blocking; used from a blocking-pool thread only.
#pragma once

#include "flasher_core/device/card_device.hpp"
#include "flasher_ops/flash/flasher_state.hpp"
#include "rockchip_usb/block_io.hpp"

namespace flasher_ops::usbboard {

inline constexpr const char* kCancelled = "Cancelled";

class CancellableBoardDevice final : public flasher_core::device::CardDevice {
 public:
  CancellableBoardDevice(rockchip_usb::RockusbBlockIo io, flash::CancelFlag cancel)
      : io_(std::move(io)), cancel_(std::move(cancel)) {}

  platform::Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  platform::Result<std::size_t> write(std::span<const std::uint8_t> data) override;
  platform::Status flush() override { return io_.flush(); }
  platform::Result<std::uint64_t> seek(flasher_core::device::SeekFrom target) override;
  // The board has no cache of its own to drain: durable means nothing is held back here.
  platform::Status sync() override { return io_.flush(); }

  rockchip_usb::RockusbBlockIo& io() { return io_; }

 private:
  bool cancelled() const { return cancel_ && cancel_->load(); }

  rockchip_usb::RockusbBlockIo io_;
  flash::CancelFlag cancel_;
};

}  // namespace flasher_ops::usbboard
