// Aligned block I/O on the card's raw device. Callers read and write at any position and
// length; the device only ever sees whole 4096-byte blocks at multiples of 4096.
#include <flasher_core/device/raw_device.hpp>

#include <cerrno>
#include <cstring>
#include <limits>

#include <flasher_core/device/aligned_buffer.hpp>

#include "raw_block_queue.hpp"
#include "sys_error.hpp"
#include <platform_core/try.hpp>

namespace flasher_core::device {
namespace {

constexpr std::uint64_t kMaxPosition = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::uint64_t round_down(std::uint64_t v) { return v / kDeviceBlock * kDeviceBlock; }
std::uint64_t round_up(std::uint64_t v) { return (v + kDeviceBlock - 1) / kDeviceBlock * kDeviceBlock; }

platform::Result<std::uint64_t> offset_position(std::uint64_t base, std::int64_t delta) {
  if (delta < 0) {
    auto back = static_cast<std::uint64_t>(-(delta + 1)) + 1;
    if (back > base) return platform::fail("seek to a negative position");
    return base - back;
  }
  auto forward = static_cast<std::uint64_t>(delta);
  if (base > kMaxPosition || forward > kMaxPosition - base) {
    return platform::fail("seek to a position beyond the largest file offset");
  }
  return base + forward;
}

}  // namespace

RawDevice::RawDevice(std::unique_ptr<DeviceFile> file, std::uint64_t end)
    : file_(std::move(file)), end_(end) {}

RawDevice::~RawDevice() = default;

// The queue refers to the device's size where it lives, so a moved device opens a new one.
RawDevice::RawDevice(RawDevice&& other) noexcept
    : file_(std::move(other.file_)), end_(other.end_), position_(other.position_) {
  other.queue_.reset();
  other.queue_tried_ = false;
}

RawDevice& RawDevice::operator=(RawDevice&& other) noexcept {
  if (this != &other) {
    queue_.reset();
    other.queue_.reset();
    file_ = std::move(other.file_);
    end_ = other.end_;
    position_ = other.position_;
    queue_tried_ = false;
    other.queue_tried_ = false;
  }
  return *this;
}

BlockQueue* RawDevice::block_queue() {
  if (!queue_tried_) {
    queue_tried_ = true;
    if (auto ring = file_->open_ring(kRawQueueDepth)) {
      queue_ = std::make_unique<RawBlockQueue>(*file_, std::move(ring), kRawQueueDepth, end_);
    }
  }
  return queue_.get();
}

SysResult<void> device_read_at(DeviceFile& file, std::uint64_t offset,
                               std::span<std::uint8_t> buffer, std::uint64_t end) {
  std::size_t filled = 0;
  // Stopping at the known end matters for direct I/O: a second read at the unaligned offset
  // behind a short last read would be refused instead of returning 0.
  while (filled < buffer.size() && offset + filled < end) {
    auto n = file.read_at(offset + filled, buffer.subspan(filled));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  if (filled < buffer.size()) std::memset(buffer.data() + filled, 0, buffer.size() - filled);
  return {};
}

platform::Status RawDevice::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  auto r = device_read_at(*file_, offset, buffer, end_);
  if (!r) return platform::fail(sys_error_text(r.error()));
  return {};
}

platform::Result<std::size_t> RawDevice::read(std::span<std::uint8_t> buffer) {
  const std::size_t n = buffer.size();
  if (n == 0) return std::size_t{0};
  if (n > kMaxPosition - position_) return platform::fail("read beyond the largest file offset");
  const std::uint64_t s = round_down(position_);
  const std::uint64_t e = round_up(position_ + n);

  // An aligned request into a buffer the device can use goes straight there.
  const bool aligned_request = position_ == s && position_ + n == e;
  if (aligned_request && (!file_->direct() || is_io_aligned(buffer.data()))) {
    TRY(read_at(s, buffer));
  } else {
    AlignedBuffer bounce(static_cast<std::size_t>(e - s));
    TRY(read_at(s, bounce.span()));
    std::memcpy(buffer.data(), bounce.data() + (position_ - s), n);
  }
  position_ += n;
  return n;
}

platform::Status RawDevice::write_span_at(std::uint64_t offset,
                                          std::span<const std::uint8_t> data) {
  std::size_t written = 0;
  while (written < data.size()) {
    auto n = file_->write_at(offset + written, data.subspan(written));
    if (!n) return platform::fail(sys_error_text(n.error()));
    if (*n == 0) return platform::fail("failed to write whole buffer");
    written += *n;
  }
  if (offset + written > end_) end_ = offset + written;  // a regular file grows
  return {};
}

platform::Result<std::size_t> RawDevice::write(std::span<const std::uint8_t> data) {
  const std::size_t n = data.size();
  if (n == 0) return std::size_t{0};
  if (n > kMaxPosition - position_) return platform::fail("write beyond the largest file offset");
  const std::uint64_t p = position_;
  const std::uint64_t s = round_down(p);
  const std::uint64_t e = round_up(p + n);

  if (p == s && p + n == e) {
    if (file_->direct() && !is_io_aligned(data.data())) {
      AlignedBuffer copy(n);
      std::memcpy(copy.data(), data.data(), n);
      TRY(write_span_at(p, copy.span()));
    } else {
      TRY(write_span_at(p, data));
    }
    position_ += n;
    return n;
  }

  const std::size_t span = static_cast<std::size_t>(e - s);
  AlignedBuffer bounce(span);
  const std::uint64_t last_block = round_down(p + n);
  const bool head_partial = p != s;
  const bool tail_partial = p + n != e;
  if (head_partial) {
    TRY(read_at(s, bounce.span().first(kDeviceBlock)));
  }
  if (tail_partial && (!head_partial || span > kDeviceBlock)) {
    TRY(read_at(last_block, bounce.span().last(kDeviceBlock)));
  }
  std::memcpy(bounce.data() + (p - s), data.data(), n);

  // Padding behind the data that lies past the device's end is not written: a card whose size
  // is not a multiple of 4096 would otherwise refuse the whole span with "No space left".
  std::uint64_t write_end = e;
  if (e > end_ && p + n <= end_) write_end = end_;
  TRY(write_span_at(s, bounce.span().first(static_cast<std::size_t>(write_end - s))));
  position_ += n;
  return n;
}

platform::Result<std::uint64_t> RawDevice::seek(SeekFrom target) {
  std::uint64_t next = 0;
  switch (target.origin) {
    case SeekFrom::Origin::start:
      if (target.position > kMaxPosition) return platform::fail("seek to a negative position");
      next = target.position;
      break;
    case SeekFrom::Origin::current: {
      auto r = offset_position(position_, target.offset);
      if (!r) return r;
      next = *r;
      break;
    }
    case SeekFrom::Origin::end: {
      auto size = file_->size();
      if (!size) return platform::fail(sys_error_text(size.error()));
      end_ = *size;
      auto r = offset_position(*size, target.offset);
      if (!r) return r;
      next = *r;
      break;
    }
  }
  position_ = next;
  return next;
}

platform::Status RawDevice::sync() {
  auto r = file_->sync();
  // Some devices (and pipes in tests) have no notion of syncing; that is not a failure.
  if (!r && r.error() != ENOTTY) return platform::fail(sys_error_text(r.error()));
  return {};
}

platform::Status RawDevice::drop_cache() {
  if (file_->direct()) return {};
  auto r = file_->drop_cache();
  if (!r) return platform::fail(sys_error_text(r.error()));
  return {};
}

}  // namespace flasher_core::device
