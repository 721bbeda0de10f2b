// The write-back block cache, the partition slice and the head overlay over an in-memory card.
#include <gtest/gtest.h>

#include <numeric>

#include <flasher_core/cache/block_cache.hpp>
#include <flasher_core/cache/head_overlay.hpp>
#include <flasher_core/cache/partition_slice.hpp>

#include "support/memory_card.hpp"

namespace {

using flasher_core::cache::BlockCache;
using flasher_core::cache::flush_block_cache;
using flasher_core::cache::HeadOverlay;
using flasher_core::cache::kBlockSize;
using flasher_core::cache::PartitionSlice;
using flasher_core::testing::MemoryCard;

// Checks the block cache, the partition slice and the head overlay against a card kept in memory.
// The card logs its reads, writes and syncs as strings, so the tests can check the order and
// number of device calls as well as the resulting bytes. Expected positions are built from this
// constant, and blocks are one MiB long too.
constexpr std::uint64_t MiB = 1 << 20;

// The values wrap after 255: pattern(300, 1) runs 1 to 255, then 0, and ends at 44.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), seed);
  return v;
}

std::size_t reads_of(const MemoryCard& card) {
  return static_cast<std::size_t>(std::count_if(card.log.begin(), card.log.end(),
                                                [](const auto& e) { return e.rfind("read", 0) == 0; }));
}

// Blocks 3, 1 and 2 are touched in that order, so the ascending order of the visit and of the
// flush cannot come from the order of loading.
TEST(BlockCache, LoadsEachBlockOnceAndFlushesDirtyOnesInOrderThenSyncsOnce) {
  MemoryCard card(4 * MiB + MiB / 2, 0xAA);
  const auto original = card.bytes;
  BlockCache cache(card, card.bytes.size());
  const auto data = pattern(300, 1);
  // Dirty block 3, then 1, then read block 2 and touch 1 again.
  cache.set_position(3 * MiB + 10);
  ASSERT_EQ(cache.write(data).value(), data.size());
  cache.set_position(MiB + 5);
  ASSERT_EQ(cache.write(data).value(), data.size());
  std::vector<std::uint8_t> buffer(100);
  cache.set_position(2 * MiB);
  ASSERT_EQ(cache.read(buffer).value(), 100u);
  // The earlier write in this block covered offsets 5 to 304, so the two do not overlap and both
  // must survive.
  cache.set_position(MiB + 500);
  ASSERT_EQ(cache.write(data).value(), data.size());
  // Three blocks were loaded; the second write to block 1 found it in the cache.
  EXPECT_EQ(reads_of(card), 3u);
  EXPECT_EQ(card.writes_and_syncs(), std::vector<std::string>{}) << "nothing reaches the card before the flush";

  std::vector<std::pair<std::uint64_t, bool>> seen;
  cache.visit_blocks([&](std::uint64_t key, bool dirty, std::span<std::uint8_t>) { seen.emplace_back(key, dirty); });
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, bool>>{{1, true}, {2, false}, {3, true}}));

  ASSERT_TRUE(flush_block_cache(std::move(cache)));
  // Whole blocks are written back although only a few hundred bytes changed, and block 2, which
  // was only read, is left out.
  EXPECT_EQ(card.writes_and_syncs(),
            (std::vector<std::string>{"write 1048576+1048576", "write 3145728+1048576", "sync"}));
  auto expected = original;
  std::copy(data.begin(), data.end(), expected.begin() + 3 * MiB + 10);
  std::copy(data.begin(), data.end(), expected.begin() + MiB + 5);
  std::copy(data.begin(), data.end(), expected.begin() + MiB + 500);
  EXPECT_EQ(card.bytes, expected);
}

// The card's size is not a multiple of the block size, so its last block is short.
TEST(BlockCache, EdgesOfBlocksAndOfTheCard) {
  MemoryCard card(MiB + MiB / 2);
  BlockCache cache(card, card.bytes.size());
  const auto data = pattern(100, 7);

  // A write that starts 40 bytes before a block boundary stops there; the next call goes on
  // in the next block, which is loaded first.
  cache.set_position(MiB - 40);
  EXPECT_EQ(cache.write(data).value(), 40u);
  EXPECT_EQ(cache.write(std::span(data).subspan(40)).value(), 60u);
  EXPECT_EQ(reads_of(card), 2u);

  // The last block of a 1.5 MiB card is half a block.
  auto block = cache.cache_block_for_position();
  ASSERT_TRUE(block);
  EXPECT_EQ(block->first->data.size(), MiB / 2);

  // One byte is left, so one byte is taken. At the very end a write is an error, while a read
  // there, or further on, returns 0 like an ordinary end of file.
  cache.set_position(card.bytes.size() - 1);
  EXPECT_EQ(cache.write(data).value(), 1u);
  auto past = cache.write(data);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), "write past the end of the card");
  std::vector<std::uint8_t> buffer(10);
  EXPECT_EQ(cache.read(buffer).value(), 0u);
  cache.set_position(card.bytes.size() + 100);
  EXPECT_EQ(cache.read(buffer).value(), 0u);
}

// Blocks that were only read cause no writes, yet the flush still syncs. Dropping a cache with
// changed blocks leaves the card as it was.
TEST(BlockCache, FlushAfterReadsOnlySyncsAndDiscardWritesNothing) {
  MemoryCard card(3 * MiB, 0x11);
  {
    BlockCache cache(card, card.bytes.size());
    std::vector<std::uint8_t> buffer(4096);
    ASSERT_TRUE(cache.read(buffer));
    ASSERT_TRUE(flush_block_cache(std::move(cache)));
    EXPECT_EQ(card.writes_and_syncs(), std::vector<std::string>{"sync"});
  }
  card.log.clear();
  const auto before = card.bytes;
  {
    BlockCache cache(card, card.bytes.size());
    cache.set_position(2 * MiB + 3);
    ASSERT_TRUE(cache.write(pattern(5000, 3)));
  }  // dropped without a flush
  EXPECT_EQ(card.writes_and_syncs(), std::vector<std::string>{});
  EXPECT_EQ(card.bytes, before);
}

// Loading block 1 needs bytes up to 2 MiB but reads end 10 bytes into it, so the load fails and
// must not leave a half-filled block behind.
TEST(BlockCache, FailedReadInsertsNothingAndFailedSyncIsReported) {
  MemoryCard card(2 * MiB);
  card.reads_end_at = MiB + 10;
  BlockCache cache(card, card.bytes.size());
  cache.set_position(MiB + 20);
  std::vector<std::uint8_t> buffer(10);
  EXPECT_FALSE(cache.read(buffer));
  int loaded = 0;
  cache.visit_blocks([&](auto, auto, auto) { ++loaded; });
  EXPECT_EQ(loaded, 0);

  card.reads_end_at.reset();
  card.sync_error = "Input/output error";
  // With reads working again the same block loads and becomes dirty, so the flush gets as far as
  // the sync, whose error must come back.
  ASSERT_TRUE(cache.write(buffer));
  auto flushed = flush_block_cache(std::move(cache));
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error(), "Input/output error");
}

TEST(PartitionSlice, BoundsReadsWritesAndSeeks) {
  MemoryCard card(4 * MiB);
  BlockCache cache(card, card.bytes.size());
  PartitionSlice slice(PartitionSlice::Inner(&cache), MiB + 512, 1000);
  const auto data = pattern(600, 9);
  // The slice is 1000 bytes long and 600 are used, so this second write of 600 bytes takes 400 and
  // the next takes none. write_all treats that lack of progress as an error.
  ASSERT_TRUE(slice.write_all(data));
  EXPECT_EQ(slice.write(data).value(), 400u) << "a write stops at the end of the slice";
  EXPECT_EQ(slice.write(data).value(), 0u);
  auto full = slice.write_all(data);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "failed to write whole buffer");

  EXPECT_EQ(slice.seek(1000).value(), 1000u);
  std::vector<std::uint8_t> buffer(10);
  EXPECT_EQ(slice.read(buffer).value(), 0u);
  // Position 1000, the end itself, is allowed; one byte further is not.
  auto beyond = slice.seek(1001);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), "invalid seek");
  EXPECT_EQ(slice.position(), 1000u) << "a failed seek moves nothing";

  // Five bytes are left from 995, too few for the ten-byte buffer.
  ASSERT_TRUE(slice.seek(995));
  auto exact = slice.read_exact(buffer);
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error(), "failed to fill whole buffer");

  ASSERT_TRUE(slice.seek(0));
  std::vector<std::uint8_t> back(600);
  ASSERT_TRUE(slice.read_exact(back));
  EXPECT_EQ(back, data);
  ASSERT_TRUE(flush_block_cache(std::move(cache)));
  // Offset 0 of the slice is byte MiB + 512 of the card.
  EXPECT_TRUE(std::equal(data.begin(), data.end(), card.bytes.begin() + MiB + 512));
}

// Without a cache in between, the slice has to move the device's own cursor. The card already
// stands at 4096, so landing on 4196 shows that the seek is counted from the start of the card.
TEST(PartitionSlice, OverADeviceSeeksItFromTheStart) {
  MemoryCard card(2 * MiB);
  ASSERT_TRUE(card.seek(flasher_core::device::SeekFrom::start(4096)));
  PartitionSlice slice(PartitionSlice::Inner(&card), 4096, 8192);
  ASSERT_TRUE(slice.seek(100));
  EXPECT_EQ(card.position, 4196u);
  ASSERT_TRUE(slice.write_all(pattern(8, 1)));
  EXPECT_EQ(card.bytes[4196], 1);
}

TEST(HeadOverlay, ServesTheHeadFromMemoryAndTheRestFromTheCard) {
  MemoryCard card(3 * MiB, 0x55);
  std::vector<std::uint8_t> head(MiB, 0x77);
  HeadOverlay overlay(card, head);

  // A write across the end of the head lands partly in memory, partly on the card.
  ASSERT_TRUE(overlay.seek(flasher_core::device::SeekFrom::start(MiB - 4)));
  ASSERT_TRUE(overlay.write_all(pattern(8, 1)));
  EXPECT_EQ(std::vector<std::uint8_t>(head.end() - 4, head.end()), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(std::vector<std::uint8_t>(card.bytes.begin() + MiB, card.bytes.begin() + MiB + 4),
            (std::vector<std::uint8_t>{5, 6, 7, 8}));
  EXPECT_TRUE(std::all_of(card.bytes.begin(), card.bytes.begin() + MiB, [](auto b) { return b == 0x55; }))
      << "the card's first megabyte is not touched";

  // These four bytes straddle the boundary: 3 and 4 come from the head in memory, 5 and 6 from the
  // card.
  ASSERT_TRUE(overlay.seek(flasher_core::device::SeekFrom::start(MiB - 2)));
  std::vector<std::uint8_t> back(4);
  ASSERT_TRUE(overlay.read_exact(back));
  EXPECT_EQ(back, (std::vector<std::uint8_t>{3, 4, 5, 6}));
  // The end is that of the whole card, not of the head.
  EXPECT_EQ(overlay.seek(flasher_core::device::SeekFrom::end(-1)).value(), 3 * MiB - 1);
  // Going back 4 MiB from the last byte of a 3 MiB card would land before its start, so it is
  // refused.
  EXPECT_FALSE(overlay.seek(flasher_core::device::SeekFrom::current(-4 * static_cast<std::int64_t>(MiB))));
}

}  // namespace
