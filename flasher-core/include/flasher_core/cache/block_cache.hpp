// A write-back cache of the whole card in 1 MiB blocks: every block the FAT layer touches is
// read from the card once, changed in memory, and only flush_block_cache writes the changed
// ones back, in ascending order, followed by one sync. Dropping the cache writes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include <flasher_core/device/card_device.hpp>
#include <platform_core/result.hpp>

namespace flasher_core::cache {

inline constexpr std::uint64_t kBlockSize = std::uint64_t{1} << 20;

struct CacheBlock {
  std::vector<std::uint8_t> data;  // 1 MiB, shorter only for the card's last block
  bool dirty = false;
};

class BlockCache {
 public:
  // `end` is the card's size, learnt by the caller from seeking the device to its end.
  BlockCache(device::CardDevice& device, std::uint64_t end) : device_(&device), end_(end) {}
  BlockCache(BlockCache&&) noexcept = default;
  BlockCache& operator=(BlockCache&&) noexcept = default;

  // The block holding the current position, loaded from the card when missing, and the
  // offset of the position inside it.
  platform::Result<std::pair<CacheBlock*, std::size_t>> cache_block_for_position();

  // Neither crosses a block boundary; callers loop.
  platform::Result<std::size_t> read(std::span<std::uint8_t> buffer);
  platform::Result<std::size_t> write(std::span<const std::uint8_t> data);
  void set_position(std::uint64_t position) { position_ = position; }
  std::uint64_t position() const { return position_; }
  std::uint64_t end() const { return end_; }

  // Every loaded block in ascending key order; patches made here keep the dirty flag as it is.
  void visit_blocks(const std::function<void(std::uint64_t key, bool dirty, std::span<std::uint8_t> data)>& visit);

 private:
  friend platform::Status flush_block_cache(BlockCache cache);
  device::CardDevice* device_;
  std::uint64_t end_;
  std::uint64_t position_ = 0;
  std::map<std::uint64_t, CacheBlock> blocks_;
};

// Writes the dirty blocks in ascending order and syncs the card; the first failure stops the
// walk, and the card is then not synced. The cache is gone afterwards either way.
platform::Status flush_block_cache(BlockCache cache);

}  // namespace flasher_core::cache
