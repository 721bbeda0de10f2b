// Byte positions over sector commands. A direct transfer first writes back a held-back sector
// and forgets the buffer: the transfer starts at the buffered sector, and keeping the buffer
// would either store stale bytes over what was just written or serve the board's older copy.
#include "rockchip_usb/block_io.hpp"

#include <algorithm>
#include <limits>

#include <platform_core/try.hpp>

namespace rockchip_usb {
namespace {

// Maps reads, writes and seeks at any byte position onto whole-sector commands, with one sector
// held in memory for the unaligned parts. read and write both ask plan_transfer how far the next
// step may go, move the bytes directly or through that buffer, and let advance_position step on. A
// buffer that is not Empty holds the sector position_ lies in, so a Dirty one must be written back
// before position_ leaves that sector. One call may move fewer bytes than asked, so callers go on
// from the returned count.
platform::Status command_status(std::expected<OperationValue, RockusbError> result) {
  if (!result) return platform::fail(result.error().display());
  return {};
}

}  // namespace

// With 512-byte sectors, position 1000 and length 2000 give offset 488 and a buffered plan of 24
// bytes. The next call, at 1024 with 1976 bytes left, plans 1536 direct bytes if the area and
// kMaxTransferBytes allow it.
platform::Result<RockusbBlockIo::Plan> RockusbBlockIo::plan_transfer(std::size_t length) {
  if (position_ >= size_) return Plan{.end = true};
  const std::size_t off = static_cast<std::size_t>(position_ % kSectorSize);
  if (off == 0 && length >= kSectorSize) {
    std::uint64_t n = std::min<std::uint64_t>(size_ - position_, length);
    // Less than a sector left in the area rounds down to 0 here and falls through to the buffered
    // path.
    n -= n % kSectorSize;
    n = std::min<std::uint64_t>(n, kMaxTransferBytes);
    if (n > 0) {
      TRY(write_back_sector());
      state_ = SectorBufferState::Empty;
      return Plan{.direct = true, .count = static_cast<std::size_t>(n)};
    }
  }
  // Writes load the sector too, because they may replace only part of it while the command sends
  // all of it.
  if (state_ == SectorBufferState::Empty) {
    Operation read = read_lba_command(current_sector(), sector_);
    TRY(command_status(drive_operation(transport_, read)));
    state_ = SectorBufferState::Clean;
  }
  // The area may end inside a sector; nothing is read or written past it.
  const std::uint64_t left = size_ - position_;
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>({kSectorSize - off, length, left}));
  return Plan{.count = count, .offset = off};
}

platform::Status RockusbBlockIo::write_back_sector() {
  if (state_ != SectorBufferState::Dirty) return {};
  Operation write = write_lba_command(current_sector(), sector_);
  // On failure the state stays Dirty, so a later flush or sector change tries the same bytes
  // again.
  if (auto r = command_status(drive_operation(transport_, write)); !r) return r;
  state_ = SectorBufferState::Clean;
  return {};
}

platform::Status RockusbBlockIo::advance_position(std::size_t count) {
  const std::size_t off = static_cast<std::size_t>(position_ % kSectorSize);
  if (count < kSectorSize - off) {
    position_ += count;
    return {};
  }
  // The write-back takes its address from current_sector(), so it has to come before position_
  // moves on.
  if (auto r = write_back_sector(); !r) return r;
  state_ = SectorBufferState::Empty;
  position_ += count;
  return {};
}

platform::Result<std::size_t> RockusbBlockIo::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return 0;
  auto plan = TRY(plan_transfer(buffer.size()));
  if (plan.end) return 0;
  if (plan.direct) {
    Operation read = read_lba_command(current_sector(), buffer.first(plan.count));
    TRY(command_status(drive_operation(transport_, read)));
  } else {
    std::copy_n(sector_.begin() + static_cast<std::ptrdiff_t>(plan.offset), plan.count, buffer.begin());
  }
  TRY(advance_position(plan.count));
  return plan.count;
}

platform::Result<std::size_t> RockusbBlockIo::write(std::span<const std::uint8_t> data) {
  if (data.empty()) return 0;
  auto plan = TRY(plan_transfer(data.size()));
  if (plan.end) return platform::fail(kWritePastEnd);
  if (plan.direct) {
    Operation write = write_lba_command(current_sector(), data.first(plan.count));
    TRY(command_status(drive_operation(transport_, write)));
  } else {
    std::copy_n(data.begin(), plan.count, sector_.begin() + static_cast<std::ptrdiff_t>(plan.offset));
    state_ = SectorBufferState::Dirty;
  }
  TRY(advance_position(plan.count));
  return plan.count;
}

platform::Result<std::uint64_t> RockusbBlockIo::seek(BlockSeek target) {
  std::uint64_t to = 0;
  switch (target.origin) {
    case BlockSeek::Origin::Start: to = std::min(target.position, size_); break;
    case BlockSeek::Origin::End: {
      // Negating after the cast to unsigned is defined even for the most negative offset.
      const std::uint64_t back = target.offset < 0 ? 0 - static_cast<std::uint64_t>(target.offset) : 0;
      to = target.offset > 0 ? size_ : (back > size_ ? 0 : size_ - back);
      break;
    }
    case BlockSeek::Origin::Current: {
      if (target.offset > 0) {
        const auto d = static_cast<std::uint64_t>(target.offset);
        // The sum saturates instead of wrapping, so a huge forward seek ends at size_.
        const std::uint64_t sum = position_ > std::numeric_limits<std::uint64_t>::max() - d
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : position_ + d;
        to = std::min(sum, size_);
      } else {
        const std::uint64_t back = 0 - static_cast<std::uint64_t>(target.offset);
        to = back > position_ ? 0 : position_ - back;
      }
      break;
    }
  }
  // Within the same sector the buffer stays valid, Dirty or not, and no command is sent.
  if ((to >> 9) == (position_ >> 9)) {
    position_ = to;
    return to;
  }
  TRY(write_back_sector());
  state_ = SectorBufferState::Empty;
  position_ = to;
  return to;
}

platform::Status RockusbBlockIo::flush() { return write_back_sector(); }

}  // namespace rockchip_usb
