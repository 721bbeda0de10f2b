// The card is sought before every pass-through call, so its own position never matters.
#include <flasher_core/cache/head_overlay.hpp>

#include <algorithm>
#include <platform_core/try.hpp>

namespace flasher_core::cache {

// Serves bytes below head_.size() from memory and the rest from the card. A request across the
// boundary is cut there: with a 1048576-byte head, 4096 bytes at 1048000 yield 576, and the next
// call reaches the card.
platform::Result<std::size_t> HeadOverlay::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return 0;
  if (position_ < head_.size()) {
    const std::size_t k = std::min<std::size_t>(buffer.size(), head_.size() - position_);
    std::copy_n(head_.begin() + static_cast<std::ptrdiff_t>(position_), k, buffer.begin());
    position_ += k;
    return k;
  }
  TRY(card_.seek(device::SeekFrom::start(position_)));
  auto n = card_.read(buffer);
  // Advances by what the card reports, which may be less than asked; an error leaves the position
  // unchanged.
  if (n) position_ += *n;
  return n;
}

platform::Result<std::size_t> HeadOverlay::write(std::span<const std::uint8_t> data) {
  if (data.empty()) return 0;
  // Writes in this range change only head_; the card's own copy of those bytes is not touched
  // here.
  if (position_ < head_.size()) {
    const std::size_t k = std::min<std::size_t>(data.size(), head_.size() - position_);
    std::copy_n(data.begin(), k, head_.begin() + static_cast<std::ptrdiff_t>(position_));
    position_ += k;
    return k;
  }
  TRY(card_.seek(device::SeekFrom::start(position_)));
  auto n = card_.write(data);
  if (n) position_ += *n;
  return n;
}

platform::Result<std::uint64_t> HeadOverlay::seek(device::SeekFrom target) {
  std::int64_t base = 0;
  switch (target.origin) {
    case device::SeekFrom::Origin::start:
      // Keeps position_ representable as a signed value, which the cast for a seek from the
      // current position relies on.
      if (target.position > static_cast<std::uint64_t>(INT64_MAX)) {
        return platform::fail("seek to a negative position");
      }
      position_ = target.position;
      return position_;
    case device::SeekFrom::Origin::current:
      base = static_cast<std::int64_t>(position_);
      break;
    case device::SeekFrom::Origin::end: {
      auto size = card_.seek(device::SeekFrom::end(0));
      if (!size) return size;
      base = static_cast<std::int64_t>(*size);
      break;
    }
  }
  // From base 100, an offset of -100 lands on 0 and -101 is refused. No upper limit against the
  // card's size is applied.
  if (target.offset < 0 && -target.offset > base) return platform::fail("seek to a negative position");
  position_ = static_cast<std::uint64_t>(base + target.offset);
  return position_;
}

}  // namespace flasher_core::cache
