// Blocks are never evicted: a boot-partition edit touches a handful of megabytes at most.
#include <flasher_core/cache/block_cache.hpp>

#include <algorithm>
#include <platform_core/try.hpp>

namespace flasher_core::cache {

// Finds the block under position_, loading it on first use. Both callers check position_ < end_
// first; without that, end_ - start could wrap around. Position 0x250000 gives key 2 and start
// 0x200000.
platform::Result<std::pair<CacheBlock*, std::size_t>> BlockCache::cache_block_for_position() {
  const std::uint64_t key = position_ >> 20;
  const auto offset = static_cast<std::size_t>(position_ & (kBlockSize - 1));
  if (auto it = blocks_.find(key); it != blocks_.end()) return std::pair{&it->second, offset};
  const std::uint64_t start = key << 20;
  CacheBlock block;
  // The card's last block may be short, so that loading it never asks for bytes beyond end_.
  block.data.assign(static_cast<std::size_t>(std::min(kBlockSize, end_ - start)), 0);
  TRY(device_->seek(device::SeekFrom::start(start)));
  TRY(device_->read_exact(block.data));
  // Inserted only after the read succeeded, so a failed load leaves no zero-filled block behind
  // for later calls to find.
  auto inserted = blocks_.emplace(key, std::move(block)).first;
  return std::pair{&inserted->second, offset};
}

platform::Result<std::size_t> BlockCache::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty() || position_ >= end_) return 0;
  auto found = cache_block_for_position();
  if (!found) return std::unexpected(found.error());
  auto [block, offset] = *found;
  // Stops at the block's end: with 1000 bytes left, a 4096-byte request returns 1000 and the
  // caller must ask again.
  const std::size_t k = std::min(buffer.size(), block->data.size() - offset);
  std::copy_n(block->data.begin() + static_cast<std::ptrdiff_t>(offset), k, buffer.begin());
  position_ += k;
  return k;
}

platform::Result<std::size_t> BlockCache::write(std::span<const std::uint8_t> data) {
  if (data.empty()) return 0;
  if (position_ >= end_) return platform::fail("write past the end of the card");
  auto found = cache_block_for_position();
  if (!found) return std::unexpected(found.error());
  auto [block, offset] = *found;
  const std::size_t k = std::min(data.size(), block->data.size() - offset);
  std::copy_n(data.begin(), k, block->data.begin() + static_cast<std::ptrdiff_t>(offset));
  block->dirty = true;
  position_ += k;
  return k;
}

// The flag is handed over by value, so bytes changed through the span of a clean block are not
// written by flush_block_cache.
void BlockCache::visit_blocks(
    const std::function<void(std::uint64_t, bool, std::span<std::uint8_t>)>& visit) {
  for (auto& [key, block] : blocks_) visit(key, block.dirty, block.data);
}

// Writes each dirty block whole, then syncs once. The first error returns at once, with earlier
// blocks possibly already on the card.
platform::Status flush_block_cache(BlockCache cache) {
  for (auto& [key, block] : cache.blocks_) {
    if (!block.dirty) continue;
    TRY(cache.device_->seek(device::SeekFrom::start(key << 20)));
    if (auto r = cache.device_->write_all(block.data); !r) return r;
  }
  return cache.device_->sync();
}

}  // namespace flasher_core::cache
