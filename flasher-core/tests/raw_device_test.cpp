// Block arithmetic of the raw device against a recording fake, and the same device on real
// files with direct I/O (ext4) and buffered I/O (tmpfs).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <flasher_core/device/aligned_buffer.hpp>
#include <flasher_core/device/device_file.hpp>
#include <flasher_core/device/file_card_device.hpp>
#include <flasher_core/device/raw_device.hpp>
#include <flasher_core/engine/image_writer.hpp>

namespace flasher_core::device {
namespace {

// A device of `size` bytes that logs every system call and can be told to fail.
class RecordingFile final : public DeviceFile {
 public:
  // The contents run 3, 10, 17 and so on and repeat after 256 bytes. Data displaced by a whole
  // block would therefore look right, which is why the tests compare the logged offsets as well.
  RecordingFile(std::size_t size, bool direct) : bytes(size), direct_(direct) {
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }

  // These members are public so that a test can inspect the contents and the log, and set errors
  // while the device owns the file.
  std::vector<std::uint8_t> bytes;
  std::vector<std::string> log;
  // Once set it stays set, so one check at the end of a test covers all its transfers.
  bool misaligned_buffer_seen = false;
  // Both errors are errno values; 0 means that the call succeeds.
  int size_error = 0;
  int sync_error = 0;

  SysResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    note(buffer.data());
    log.push_back(fmt::format("read {}+{}", offset, buffer.size()));
    // Reading at or past the end gives 0 bytes, as a file does. The check also has to come first
    // because the subtraction below would wrap around for a larger offset.
    if (offset >= bytes.size()) return std::size_t{0};
    // A read across the end is cut short, so the device has to cope with getting fewer bytes than
    // it asked for.
    std::size_t n = std::min<std::uint64_t>(buffer.size(), bytes.size() - offset);
    std::memcpy(buffer.data(), bytes.data() + offset, n);
    return n;
  }
  SysResult<std::size_t> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    note(data.data());
    // The call is logged before the range check, so a refused write shows in the log as well. It
    // changes no bytes.
    log.push_back(fmt::format("write {}+{}", offset, data.size()));
    // A block device refuses to go past its end.
    if (offset + data.size() > bytes.size()) return std::unexpected(ENOSPC);
    std::memcpy(bytes.data() + offset, data.data(), data.size());
    return data.size();
  }
  // Size queries are not logged, so seeking from the end leaves the log empty.
  SysResult<std::uint64_t> size() override {
    if (size_error != 0) return std::unexpected(size_error);
    return bytes.size();
  }
  SysResult<void> sync() override {
    log.push_back("sync");
    if (sync_error != 0) return std::unexpected(sync_error);
    return {};
  }
  SysResult<void> drop_cache() override {
    log.push_back("drop_cache");
    return {};
  }
  bool direct() const override { return direct_; }

 private:
  // Alignment matters only for direct I/O, so a buffered file accepts whatever pointer it gets.
  void note(const void* p) {
    if (direct_ && !is_io_aligned(p)) misaligned_buffer_seen = true;
  }
  bool direct_;
};

// The device owns the file and the pointer merely observes it, so it is valid as long as the
// device lives. Moving the rig does no harm, since the file itself stays where it is on the heap.
struct Rig {
  RecordingFile* file;
  RawDevice device;
  std::vector<std::uint8_t> model;  // what the device must hold afterwards
};

Rig make_rig(std::size_t size, bool direct = true) {
  auto file = std::make_unique<RecordingFile>(size, direct);
  // The pointer and the copy of the contents have to be taken before the file is moved into the
  // device.
  RecordingFile* raw = file.get();
  std::vector<std::uint8_t> model = raw->bytes;
  return Rig{raw, RawDevice(std::move(file), size), std::move(model)};
}

// Test data that begins at seed and rises by 13 per byte, modulo 256. Different seeds give
// different data at the same index, which exposes chunks that were swapped.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 13);
  return v;
}

// A request and the exact system calls it must cause, in order.
struct WriteCase {
  std::uint64_t position;
  std::size_t length;
  std::vector<std::string> calls;
};

TEST(RawDeviceTest, WritesWholeBlocksWithReadModifyWriteAtTheEdges) {
  // Blocks are 4096 bytes. A block covered only in part is read first, so that its other bytes
  // survive. Writing 8000 bytes at 100 ends at 8100, inside the second block, so both blocks are
  // read and then written in one call. A request that fills its blocks needs no read, and an empty
  // one makes no call.
  const std::vector<WriteCase> cases = {
      {5000, 1, {"read 4096+4096", "write 4096+4096"}},
      {100, 8000, {"read 0+4096", "read 4096+4096", "write 0+8192"}},
      {4096, 100, {"read 4096+4096", "write 4096+4096"}},
      {4000, 4096, {"read 0+4096", "read 4096+4096", "write 0+8192"}},
      {8192, 8192, {"write 8192+8192"}},
      {0, 4000, {"read 0+4096", "write 0+4096"}},
      {12288, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("write {} bytes at {}", c.length, c.position));
    // A new rig per case starts with an empty log and known contents.
    Rig rig = make_rig(64 * 1024);
    ASSERT_TRUE(rig.device.seek(SeekFrom::start(c.position)).has_value());
    auto data = pattern(c.length, 0x40);
    auto n = rig.device.write(data);
    ASSERT_TRUE(n.has_value()) << n.error();
    EXPECT_EQ(*n, c.length);
    EXPECT_EQ(rig.device.position(), c.position + c.length);
    EXPECT_EQ(rig.file->log, c.calls);
    std::copy(data.begin(), data.end(), rig.model.begin() + c.position);
    EXPECT_EQ(rig.file->bytes, rig.model) << "bytes outside the request changed";
    // A vector's memory need not be aligned for direct I/O, so the device must hand the file a
    // suitable buffer of its own.
    EXPECT_FALSE(rig.file->misaligned_buffer_seen);
  }
}

struct ReadCase {
  std::uint64_t position;
  std::size_t length;
  std::vector<std::string> calls;
};

TEST(RawDeviceTest, ReadsAlignedSpansAndZeroFillsPastTheEnd) {
  const std::size_t size = 40960;
  // The device has ten whole blocks. Reading 10 bytes at size - 4 asks for the two blocks from
  // 36864, of which only the first exists: four bytes come from the device and six are zeros. A
  // read wholly past the end makes no call and still succeeds.
  const std::vector<ReadCase> cases = {
      {100, 50, {"read 0+4096"}},
      {4000, 200, {"read 0+8192"}},
      {8192, 4096, {"read 8192+4096"}},
      {size - 4, 10, {"read 36864+8192"}},  // stops at the known end, no read behind it
      {size + 100, 10, {}},
      {7, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("read {} bytes at {}", c.length, c.position));
    Rig rig = make_rig(size);
    ASSERT_TRUE(rig.device.seek(SeekFrom::start(c.position)).has_value());
    // The filler differs from zero, so the zeros expected past the end must have been written by
    // the read.
    std::vector<std::uint8_t> out(c.length, 0xEE);
    auto n = rig.device.read(out);
    ASSERT_TRUE(n.has_value()) << n.error();
    // The full length is reported even where the end was crossed, so a caller cannot detect the
    // end from the count.
    EXPECT_EQ(*n, c.length);
    EXPECT_EQ(rig.device.position(), c.position + c.length);
    EXPECT_EQ(rig.file->log, c.calls);
    for (std::size_t i = 0; i < c.length; ++i) {
      std::uint64_t at = c.position + i;
      std::uint8_t expected = at < size ? rig.model[at] : 0;
      ASSERT_EQ(out[i], expected) << "at " << at;
    }
  }
}

TEST(RawDeviceTest, MisalignedCallerBuffersAreCopiedForDirectIo) {
  Rig rig = make_rig(64 * 1024, /*direct=*/true);
  std::vector<std::uint8_t> storage(8192 + 1);
  std::span<std::uint8_t> odd(storage.data() + 1, 8192);  // vector storage + 1 is never aligned
  std::fill(odd.begin(), odd.end(), 0x5A);
  ASSERT_TRUE(rig.device.seek(SeekFrom::start(4096)).has_value());
  ASSERT_TRUE(rig.device.write(odd).has_value());
  // The write moved the position to 12288, so the read needs its own seek.
  ASSERT_TRUE(rig.device.seek(SeekFrom::start(4096)).has_value());
  std::vector<std::uint8_t> back_storage(8192 + 1);
  std::span<std::uint8_t> back(back_storage.data() + 1, 8192);
  ASSERT_TRUE(rig.device.read(back).has_value());
  // The flag covers both the write and the read above.
  EXPECT_FALSE(rig.file->misaligned_buffer_seen);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), odd.begin()));
}

TEST(RawDeviceTest, StopsTransfersAtTheEndOfADeviceWhoseSizeIsNotABlockMultiple) {
  // The last block holds only 512 bytes, so rounding a transfer up to a whole block would cross
  // the end.
  const std::size_t size = 8 * 1024 * 1024 + 512;
  Rig rig = make_rig(size);
  // The writer's tail wipe: the last MiB, from an unaligned position.
  ASSERT_TRUE(rig.device.seek(SeekFrom::end(-(1 << 20))).has_value());
  std::vector<std::uint8_t> zeros(1 << 20, 0);
  auto n = rig.device.write(zeros);
  ASSERT_TRUE(n.has_value()) << n.error();
  // The position is 7 MiB + 512, so the write starts 512 bytes earlier, at the block boundary. It
  // ends at the device's end, 8 MiB + 512; going on to 8 MiB + 4096 would be refused with ENOSPC.
  EXPECT_EQ(rig.file->log.back(), fmt::format("write {}+{}", 7 * 1024 * 1024, (1 << 20) + 512));
  EXPECT_TRUE(std::all_of(rig.file->bytes.end() - (1 << 20), rig.file->bytes.end(),
                          [](std::uint8_t b) { return b == 0; }));
  // Data past the end is still refused with the system's error.
  ASSERT_TRUE(rig.device.seek(SeekFrom::start(size - 100)).has_value());
  // Only 100 of these 200 bytes fit. The end is trimmed for padding but not for the caller's data,
  // so the write fails and the position stays.
  auto past = rig.device.write(std::vector<std::uint8_t>(200, 1));
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error(), std::strerror(ENOSPC));
  EXPECT_EQ(rig.device.position(), size - 100);
}

TEST(RawDeviceTest, SeekRulesAndFailuresLeaveThePositionUnchanged) {
  Rig rig = make_rig(40960);
  EXPECT_EQ(rig.device.seek(SeekFrom::end(-1)).value(), 40959u);
  // Counted from the position the previous seek left: 40959 - 59 = 40900.
  EXPECT_EQ(rig.device.seek(SeekFrom::current(-59)).value(), 40900u);
  EXPECT_EQ(rig.device.seek(SeekFrom::start(1u << 20)).value(), 1u << 20) << "past the end is allowed";
  // All the failing seeks below start from 500, and the position is compared with it at the end.
  ASSERT_TRUE(rig.device.seek(SeekFrom::start(500)).has_value());

  // This offset does not fit into a signed 64-bit number and is refused with the same message as a
  // negative one.
  auto too_far = rig.device.seek(SeekFrom::start(std::uint64_t{1} << 63));
  ASSERT_FALSE(too_far.has_value());
  EXPECT_EQ(too_far.error(), "seek to a negative position");
  // 500 - 501 gives -1, the nearest position that must be refused.
  auto negative = rig.device.seek(SeekFrom::current(-501));
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error(), "seek to a negative position");
  auto before_start = rig.device.seek(SeekFrom::end(-40961));
  ASSERT_FALSE(before_start.has_value());
  // Seeking from the end asks the file for its size at that moment instead of relying on the size
  // given at construction, so an error there has to reach the caller.
  rig.file->size_error = EIO;
  auto probe = rig.device.seek(SeekFrom::end(0));
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error(), std::strerror(EIO));
  EXPECT_EQ(rig.device.position(), 500u);
  EXPECT_TRUE(rig.file->log.empty()) << "seeks only move the logical position";
}

TEST(RawDeviceTest, SyncTreatsNotATypewriterAsSuccessAndReportsOtherErrors) {
  Rig rig = make_rig(4096);
  // ENOTTY is the one error tried here that counts as success; EIO below must come through, since
  // it can mean lost data.
  rig.file->sync_error = ENOTTY;
  EXPECT_TRUE(rig.device.sync().has_value());
  rig.file->sync_error = EIO;
  auto r = rig.device.sync();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::strerror(EIO));
}

TEST(RawDeviceTest, DropsTheCacheOnlyWhenBuffered) {
  Rig direct = make_rig(4096, true);
  ASSERT_TRUE(direct.device.drop_cache().has_value());
  // Direct I/O bypasses the page cache, so the call succeeds without reaching the file.
  EXPECT_TRUE(direct.file->log.empty());
  Rig buffered = make_rig(4096, false);
  ASSERT_TRUE(buffered.device.drop_cache().has_value());
  EXPECT_EQ(buffered.file->log, std::vector<std::string>{"drop_cache"});
}

TEST(RawDeviceTest, AFailedEdgeReadWritesNothing) {
  // A file whose reads fail and whose writes are merely counted.
  class FailingReads final : public DeviceFile {
   public:
    int writes = 0;
    SysResult<std::size_t> read_at(std::uint64_t, std::span<std::uint8_t>) override {
      return std::unexpected(EIO);
    }
    SysResult<std::size_t> write_at(std::uint64_t, std::span<const std::uint8_t> d) override {
      ++writes;
      return d.size();
    }
    SysResult<std::uint64_t> size() override { return 65536; }
    SysResult<void> sync() override { return {}; }
    SysResult<void> drop_cache() override { return {}; }
    bool direct() const override { return false; }
  };
  auto file = std::make_unique<FailingReads>();
  FailingReads* raw = file.get();
  RawDevice device(std::move(file), 65536);
  // 20 bytes at 10 cover part of the first block, so the device must read it before it can write.
  ASSERT_TRUE(device.seek(SeekFrom::start(10)).has_value());
  auto r = device.write(std::vector<std::uint8_t>(20, 1));
  ASSERT_FALSE(r.has_value());
  // Writing after the failed read would have replaced the rest of the block with bytes that were
  // never on the device.
  EXPECT_EQ(raw->writes, 0);
  EXPECT_EQ(device.position(), 10u);
}

// The same random mix of requests on a real file must leave exactly the model's bytes.
void exercise_real_file(const std::filesystem::path& path, bool try_direct, bool expect_direct) {
  // The extra 512 bytes make the last block a partial one, so random requests near the end
  // exercise that edge too.
  const std::size_t size = 256 * 1024 + 512;
  {
    // The inner scope closes this stream, so all the bytes are in the file before it is opened as
    // a device.
    std::ofstream out(path, std::ios::binary);
    std::vector<char> init(size, '\x11');
    out.write(init.data(), static_cast<std::streamsize>(init.size()));
  }
  std::vector<std::uint8_t> model(size, 0x11);
  auto opened = open_device_file(path.string(), OpenOptions{try_direct});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // Direct I/O is a request that may not be granted. Without this check the test could run
  // buffered and still pass.
  EXPECT_EQ((*opened)->direct(), expect_direct);
  // The size has to be read before the file is moved into the device.
  auto probed = (*opened)->size();
  ASSERT_TRUE(probed.has_value());
  RawDevice device(std::move(*opened), *probed);

  // The fixed seed repeats the same requests in each run, so a failure can be reproduced.
  std::mt19937 rng(42);
  for (int i = 0; i < 300; ++i) {
    std::uint64_t pos = rng() % size;
    // About a third of the lengths are one to four whole blocks, the others 1 to 9000 bytes.
    // Together with the rounding below (5000 becomes 4096) this mixes aligned and unaligned
    // requests.
    std::size_t len = rng() % 3 == 0 ? 4096 * (1 + rng() % 4) : 1 + rng() % 9000;
    if (rng() % 3 == 0) pos = pos / 4096 * 4096;
    // Keeps the request inside the file. As pos is below size, at least one byte is left.
    len = std::min<std::uint64_t>(len, size - pos);
    ASSERT_TRUE(device.seek(SeekFrom::start(pos)).has_value());
    if (rng() % 2 == 0) {
      auto data = pattern(len, static_cast<std::uint8_t>(i));
      auto w = device.write(data);
      ASSERT_TRUE(w.has_value()) << w.error() << " at " << pos << "+" << len;
      std::copy(data.begin(), data.end(), model.begin() + pos);
    } else {
      std::vector<std::uint8_t> back(len);
      auto r = device.read(back);
      ASSERT_TRUE(r.has_value()) << r.error();
      // Comparing each read with the model reports an error near the request that caused it, not
      // just at the end.
      ASSERT_TRUE(std::equal(back.begin(), back.end(), model.begin() + pos)) << "at " << pos;
    }
  }
  ASSERT_TRUE(device.sync().has_value());
  ASSERT_TRUE(device.drop_cache().has_value());
  // A separate stream reads the file, so the result does not depend on the device's own reading.
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> on_disk((std::istreambuf_iterator<char>(in)), {});
  // Rounding the last write up to a whole block would add 3584 bytes.
  EXPECT_EQ(on_disk.size(), size) << "the file must not grow past its end";
  EXPECT_TRUE(on_disk == model);
}

// A failed query counts as "no", so the calling test is skipped and does not fail.
bool on_file_system(const std::filesystem::path& dir, long magic) {
  struct statfs fs {};
  return ::statfs(dir.c_str(), &fs) == 0 && fs.f_type == magic;
}

TEST(RawDeviceTest, RealFileWithDirectIoOnExt4) {
  std::filesystem::path dir = VELMORA_BINARY_DIR;
  if (!on_file_system(dir, 0xEF53)) GTEST_SKIP() << "the build directory is not on ext4";
  // The process number keeps test runs that share the directory from using the same file.
  auto path = dir / fmt::format("raw-device-direct-{}.bin", ::getpid());
  exercise_real_file(path, true, true);
  // This runs even after a failed assertion in the helper, because a fatal assertion returns only
  // from the function it stands in.
  std::filesystem::remove(path);
}

TEST(RawDeviceTest, RealFileWithBufferedIoOnTmpfs) {
  std::filesystem::path dir = "/dev/shm";
  if (!on_file_system(dir, 0x01021994)) GTEST_SKIP() << "/dev/shm is not tmpfs";
  auto path = dir / fmt::format("raw-device-buffered-{}.bin", ::getpid());
  exercise_real_file(path, false, false);
  std::filesystem::remove(path);
}

// Queued transfers with io_uring on a real file opened for direct I/O: what they may take, the
// bytes they move, and a write through the image writer both with the queue and without it.
class QueuedRealFile : public ::testing::Test {
 protected:
  // Skipping or failing fatally here keeps the test body from running, so the tests can rely on an
  // open direct file and a working queue.
  void SetUp() override {
    std::filesystem::path dir = VELMORA_BINARY_DIR;
    if (!on_file_system(dir, 0xEF53)) GTEST_SKIP() << "the build directory is not on ext4";
    path_ = dir / fmt::format("raw-device-queued-{}.bin", ::getpid());
    std::ofstream(path_, std::ios::binary) << std::string(kSize, '\x22');
    auto opened = open_device_file(path_.string());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    ASSERT_TRUE((*opened)->direct());
    device_.emplace(std::move(*opened), kSize);
    // The queue is a null pointer where io_uring cannot be used. The tests dereference it without
    // a further check.
    if (!device_->block_queue()) GTEST_SKIP() << "this system refuses io_uring";
  }
  // The device may still hold the file open at this point; on Linux that only removes its name.
  void TearDown() override { std::filesystem::remove(path_); }

  // Reads the whole file through its own stream, independent of the queue under test.
  std::vector<std::uint8_t> on_disk() const {
    std::ifstream in(path_, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), {});
  }

  static constexpr std::size_t kSize = 8 * 1024 * 1024 + 4096 + 512;  // not a block multiple
  std::filesystem::path path_;
  // Optional because the device can be built only once the file has been opened.
  std::optional<RawDevice> device_;
};

TEST_F(QueuedRealFile, TakesWholeBlocksInsideTheDeviceAndMovesTheirBytes) {
  BlockQueue& queue = *device_->block_queue();
  struct Case {
    std::uint64_t offset;
    std::size_t length;
    bool accepted;
  };
  // Offset and length must both be block multiples, the length must not be zero, and the transfer
  // must end inside the device. At 8 MiB one more block fits but two do not, as only 4608 bytes
  // remain. The offset kSize - 512 is itself a block boundary, yet just 512 bytes follow it.
  const std::vector<Case> cases = {
      {0, 4096, true},         {4096, 1 << 20, true},       {100, 4096, false},
      {0, 1000, false},        {8 * 1024 * 1024, 4096, true}, {8 * 1024 * 1024, 8192, false},
      {kSize - 512, 4096, false}, {0, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queue.accepts(c.offset, c.length), c.accepted) << c.offset << "+" << c.length;
  }

  // As many chunks in flight as the queue takes, every other half megabyte, then read back
  // through the queue into fresh buffers.
  const std::size_t depth = queue.depth();
  ASSERT_LE(depth, 8u) << "the file has room for eight";
  constexpr std::size_t kHalf = 1 << 19;
  // Picks the odd half megabytes: 512 KiB, 1.5 MiB and so on. With eight chunks the last one
  // starts at 7.5 MiB and ends at 8 MiB. The gaps keep their filler.
  auto offset_of = [](std::uint64_t i) { return (1 + 2 * i) * kHalf; };
  std::vector<AlignedBuffer> buffers;
  for (std::size_t i = 0; i < depth; ++i) {
    buffers.emplace_back(kHalf);
    // A different seed per chunk makes swapped chunks visible.
    auto p = pattern(kHalf, static_cast<std::uint8_t>(i * 7 + 1));
    std::memcpy(buffers.back().data(), p.data(), p.size());
  }
  for (std::uint64_t i = 0; i < depth; ++i) {
    // The index serves as the tag by which the finished transfer is recognised. The buffer must
    // stay alive and unchanged until then.
    ASSERT_TRUE(queue.queue_write(offset_of(i), buffers[i].span(), i).has_value());
  }
  EXPECT_EQ(queue.in_flight(), depth);
  EXPECT_FALSE(queue.queue_write(0, buffers[0].span(), 9).has_value()) << "the queue is full";
  // Transfers may finish in an order other than the one in which they were queued, so the tags are
  // ticked off instead of being compared with i.
  std::vector<bool> seen(depth, false);
  for (std::size_t i = 0; i < depth; ++i) {
    auto tag = queue.next_done();
    ASSERT_TRUE(tag.has_value()) << tag.error();
    ASSERT_LT(*tag, depth);
    seen[*tag] = true;
  }
  EXPECT_EQ(seen, std::vector<bool>(depth, true));
  // With nothing in flight the call returns an error instead of waiting without end.
  EXPECT_FALSE(queue.next_done().has_value()) << "nothing left to wait for";

  std::vector<AlignedBuffer> back;
  for (std::uint64_t i = 0; i < depth; ++i) {
    back.emplace_back(kHalf);
    ASSERT_TRUE(queue.queue_read(offset_of(i), back[i].span(), i).has_value());
  }
  // The contents of the buffers may be compared only after all the reads have finished.
  for (std::size_t i = 0; i < depth; ++i) ASSERT_TRUE(queue.next_done().has_value());
  for (std::size_t i = 0; i < depth; ++i) {
    EXPECT_EQ(std::memcmp(back[i].data(), buffers[i].data(), kHalf), 0) << "chunk " << i;
  }
  // Reading back through the same queue could hide a wrong offset used both ways, so one chunk is
  // also checked in the file at 1.5 MiB.
  auto disk = on_disk();
  ASSERT_EQ(disk.size(), kSize);
  EXPECT_EQ(std::memcmp(disk.data() + offset_of(1), buffers[1].data(), kHalf), 0);
  // The first half megabyte was not written and must still hold the filler.
  EXPECT_EQ(disk[0], 0x22);
}

TEST_F(QueuedRealFile, PinnedBuffersMoveTheSameBytes) {
  BlockQueue& queue = *device_->block_queue();
  std::vector<AlignedBuffer> buffers;
  for (int i = 0; i < 4; ++i) buffers.emplace_back(1 << 20);
  {
    // Two of the four pinned: transfers inside and outside pinned buffers side by side.
    std::vector<std::span<std::uint8_t>> pinned = {buffers[0].span(), buffers[2].span()};
    // The buffers are pinned for the lifetime of this object. The enclosing block ends it before
    // the unpinned write further down.
    BuffersInUse in_use(queue, pinned);
    // Several rounds over the first 4 MiB, reusing the buffers; the last round leaves pattern
    // 36 + i in chunk i.
    for (int round = 0; round < 10; ++round) {
      for (std::uint64_t i = 0; i < 4; ++i) {
        auto p = pattern(1 << 20, static_cast<std::uint8_t>(round * 4 + i));
        // Refilling is allowed because the previous round has waited for all four transfers.
        std::memcpy(buffers[i].data(), p.data(), p.size());
        ASSERT_TRUE(queue.queue_write(i << 20, buffers[i].span(), i).has_value());
      }
      for (int i = 0; i < 4; ++i) {
        // Order does not matter here, only that four transfers finish without an error.
        auto tag = queue.next_done();
        ASSERT_TRUE(tag.has_value()) << tag.error();
      }
    }
    // Clears the written data, so that the comparison below cannot succeed on leftovers.
    for (auto& b : buffers) std::memset(b.data(), 0, b.size());
    for (std::uint64_t i = 0; i < 4; ++i) {
      // Reading in reverse sends each chunk through the other kind of buffer: chunk 0 was written
      // from pinned buffer 0 and is read into unpinned buffer 3, chunk 1 goes from unpinned 1 to
      // pinned 2.
      ASSERT_TRUE(queue.queue_read(i << 20, buffers[3 - i].span(), i).has_value());
    }
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue.next_done().has_value());
  }
  for (std::size_t i = 0; i < 4; ++i) {
    auto p = pattern(1 << 20, static_cast<std::uint8_t>(36 + i));
    EXPECT_EQ(std::memcmp(buffers[3 - i].data(), p.data(), p.size()), 0) << "chunk " << i;
  }
  // Released: the same buffers still work unpinned.
  ASSERT_TRUE(queue.queue_write(4 << 20, buffers[0].span(), 0).has_value());
  // The write has to finish before the file is read below.
  ASSERT_TRUE(queue.next_done().has_value());
  auto disk = on_disk();
  EXPECT_EQ(std::memcmp(disk.data() + (4 << 20), buffers[0].data(), 1 << 20), 0);
}

TEST_F(QueuedRealFile, TheImageWriterGivesTheSameCardWithAndWithoutTheQueue) {
  // An image whose end is neither a chunk nor a block multiple.
  auto image = pattern(5 * (1 << 20) + 4096 * 3 + 700, 0x31);
  // The image lies beside the card file under its own name. TearDown removes only path_, so the
  // test deletes this one itself.
  auto image_path = path_.string() + ".img";
  std::ofstream(image_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  // The first mode reads the image from a file with read-ahead, the other two from memory. The
  // first two let the writer use the queue, the last turns it off; the card must come out the
  // same.
  enum class Mode { image_file_read_ahead, queued, in_turn };
  for (Mode mode : {Mode::image_file_read_ahead, Mode::queued, Mode::in_turn}) {
    SCOPED_TRACE(mode == Mode::image_file_read_ahead ? "image file read ahead"
                 : mode == Mode::queued              ? "queued"
                                                     : "one transfer at a time");
    // Serves the image from memory. At the end the remaining length is 0, so read returns 0. It is
    // created anew in each round and therefore starts at the first byte.
    struct Reader final : ByteReader {
      const std::vector<std::uint8_t>& bytes;
      std::size_t pos = 0;
      explicit Reader(const std::vector<std::uint8_t>& b) : bytes(b) {}
      platform::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        std::size_t n = std::min(buffer.size(), bytes.size() - pos);
        std::memcpy(buffer.data(), bytes.data() + pos, n);
        pos += n;
        return n;
      }
    } memory_reader(image);
    auto file_reader = FileReader::open(image_path);
    ASSERT_TRUE(file_reader.has_value()) << file_reader.error();
    if (mode == Mode::image_file_read_ahead) {
      // Read-ahead needs the ring as well. SetUp has already skipped the test where io_uring is
      // refused, so a null pointer here is a failure.
      ASSERT_NE(file_reader->read_ahead(4), nullptr) << "an image file is read ahead on the ring";
    }
    ByteReader& reader = mode == Mode::image_file_read_ahead ? static_cast<ByteReader&>(*file_reader)
                                                             : memory_reader;
    engine::WriterHooks hooks;
    // Replaces the customization step with one that does nothing, so the card can be compared with
    // the plain image.
    hooks.steps.customize = [](CardDevice&, std::span<std::uint8_t>, const provision::ProvisionConfig&)
        -> platform::Status { return {}; };
    hooks.queued_io = mode != Mode::in_turn;
    auto written = engine::flash_image_to_device(*device_, reader, image.size(), true,
                                                 provision::ProvisionConfig{}, nullptr, hooks);
    ASSERT_TRUE(written.has_value()) << written.error();
    auto disk = on_disk();
    ASSERT_EQ(disk.size(), kSize);
    // Checks the image's own bytes, including the last 700, which fill only part of a block.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), disk.begin()));
    // The image ends at 5 MiB + 12988 and the wiped tail starts at 7 MiB + 4608; the bytes between
    // must keep their filler. This includes the rest of the image's last block, so padding it with
    // zeros would be noticed.
    EXPECT_TRUE(std::all_of(disk.begin() + static_cast<std::ptrdiff_t>(image.size()),
                            disk.end() - (1 << 20), [](auto b) { return b == 0x22; }))
        << "nothing lies behind the image";
    EXPECT_TRUE(std::all_of(disk.end() - (1 << 20), disk.end(), [](auto b) { return b == 0; }))
        << "the tail is wiped";
    // Rewrite the file for the next round.
    std::ofstream(path_, std::ios::binary | std::ios::in) << std::string(kSize, '\x22');
  }
  std::filesystem::remove(image_path);
}

}  // namespace
}  // namespace flasher_core::device
