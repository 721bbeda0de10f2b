// The card is sought before every pass-through call, so its own position never matters.
#include <flasher_core/device/card_prefix.hpp>

#include <algorithm>
#include <cstdint>
#include <platform_core/try.hpp>

namespace flasher_core::device {

// Presents the first length_ bytes of a card as a device of its own. Reads, writes and seeks share
// position_, which moves by the bytes really transferred and stays put when the card fails.
// Reading at the end returns 0, while writing there is an error.
platform::Result<std::size_t> CardPrefix::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty() || position_ >= length_) return 0;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length_ - position_));
  TRY(card_.seek(SeekFrom::start(position_)));
  auto got = card_.read(buffer.first(n));
  if (got) position_ += *got;
  return got;
}

platform::Result<std::size_t> CardPrefix::write(std::span<const std::uint8_t> data) {
  if (data.empty()) return 0;
  if (position_ >= length_) return platform::fail("write past the end of the image on the card");
  // Clips the write at the end: with length_ 100 and position_ 90, a 20-byte write passes on 10
  // bytes. A caller that loops over the rest then gets the error above.
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), length_ - position_));
  TRY(card_.seek(SeekFrom::start(position_)));
  auto put = card_.write(data.first(n));
  if (put) position_ += *put;
  return put;
}

platform::Result<std::uint64_t> CardPrefix::seek(SeekFrom target) {
  std::uint64_t base = 0;
  switch (target.origin) {
    case SeekFrom::Origin::start:
      if (target.position > static_cast<std::uint64_t>(INT64_MAX)) return platform::fail("seek to a negative position");
      // A position beyond length_ is accepted here; the next read then returns 0 and the next
      // write fails.
      position_ = target.position;
      return position_;
    case SeekFrom::Origin::current: base = position_; break;
    case SeekFrom::Origin::end: base = length_; break;
  }
  if (target.offset < 0 && static_cast<std::uint64_t>(-target.offset) > base) {
    return platform::fail("seek to a negative position");
  }
  position_ = base + static_cast<std::uint64_t>(target.offset);
  return position_;
}

}  // namespace flasher_core::device
