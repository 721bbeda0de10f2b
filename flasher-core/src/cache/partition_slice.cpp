// The slice keeps its inner stream positioned at start + position at all times.
#include <flasher_core/cache/partition_slice.hpp>

#include <algorithm>

#include <platform_core/try.hpp>

namespace flasher_core::cache {

PartitionSlice::PartitionSlice(Inner inner, std::uint64_t start, std::uint64_t length)
    : inner_(inner), start_(start), length_(length) {
  if (auto* cache = std::get_if<BlockCache*>(&inner_)) (*cache)->set_position(start);
}

// Clamps to what is left of the slice: length 1000 at position 900 turns a 512-byte request into
// 100, and at the end the result is 0. The subtraction cannot wrap, because seek refuses targets
// beyond length_.
platform::Result<std::size_t> PartitionSlice::read(std::span<std::uint8_t> buffer) {
  const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length_ - position_));
  if (m == 0) return 0;
  auto n = std::visit([&](auto* inner) { return inner->read(buffer.first(m)); }, inner_);
  if (!n) return n;
  // The inner stream has moved by the same count, which keeps both positions in step even after a
  // short read.
  position_ += *n;
  return n;
}

platform::Result<std::size_t> PartitionSlice::write(std::span<const std::uint8_t> data) {
  const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), length_ - position_));
  if (m == 0) return 0;
  auto n = std::visit([&](auto* inner) { return inner->write(data.first(m)); }, inner_);
  if (!n) return n;
  position_ += *n;
  return n;
}

platform::Result<std::uint64_t> PartitionSlice::seek(std::uint64_t target) {
  // A target equal to length_ is valid; reads and writes there return 0.
  if (target > static_cast<std::uint64_t>(INT64_MAX) || target > length_) return platform::fail("invalid seek");
  if (auto* cache = std::get_if<BlockCache*>(&inner_)) {
    (*cache)->set_position(start_ + target);
  } else {
    TRY(std::get<device::CardDevice*>(inner_)->seek(device::SeekFrom::start(start_ + target)));
  }
  // Set last, so a failed device seek leaves the old position in place.
  position_ = target;
  return position_;
}

// Over a BlockCache this does nothing: dirty blocks stay in memory until flush_block_cache writes
// them.
platform::Status PartitionSlice::flush() {
  if (auto* device = std::get_if<device::CardDevice*>(&inner_)) return (*device)->flush();
  return {};
}

}  // namespace flasher_core::cache
