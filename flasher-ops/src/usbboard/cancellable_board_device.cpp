// The engine's seek origins mapped onto the block I/O's.
#include "flasher_ops/usbboard/cancellable_board_device.hpp"

namespace flasher_ops::usbboard {

// Puts a cancel check before each read and write of the board's storage, so a cancelled job fails
// with kCancelled at its next transfer; one already under way is not interrupted here. Seeking
// skips that check and only translates origins.
platform::Result<std::size_t> CancellableBoardDevice::read(std::span<std::uint8_t> buffer) {
  if (cancelled()) return platform::fail(kCancelled);
  return io_.read(buffer);
}

platform::Result<std::size_t> CancellableBoardDevice::write(std::span<const std::uint8_t> data) {
  if (cancelled()) return platform::fail(kCancelled);
  return io_.write(data);
}

platform::Result<std::uint64_t> CancellableBoardDevice::seek(flasher_core::device::SeekFrom target) {
  using Origin = flasher_core::device::SeekFrom::Origin;
  using rockchip_usb::BlockSeek;
  switch (target.origin) {
    // Only a seek from the start uses position; the other two carry their distance in offset.
    case Origin::start: return io_.seek({BlockSeek::Origin::Start, target.position, 0});
    case Origin::end: return io_.seek({BlockSeek::Origin::End, 0, target.offset});
    case Origin::current: return io_.seek({BlockSeek::Origin::Current, 0, target.offset});
  }
  return platform::fail("invalid seek");
}

}  // namespace flasher_ops::usbboard
