// The board's storage as bytes, against the in-memory board: how byte requests become sector
// commands, the sector buffer's states, seeking, and the board's contents afterwards.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "board_model.hpp"
#include "rockchip_usb/block_io.hpp"
#include "rockchip_usb/usb_host.hpp"

namespace rockchip_usb {
namespace {

using testing::BoardModel;
constexpr std::uint64_t kSectors = 4096;  // 2 MiB

// board must be declared before io, as members are initialised in order and io's transport is
// opened on the board. Both share the board, so a test can change its faults or read its storage
// while io is in use.
struct Fixture {
  std::shared_ptr<BoardModel> board = std::make_shared<BoardModel>(kSectors);
  RockusbBlockIo io{RockusbTransport(board->endpoints()), kSectors * 512};

  Fixture() {
    std::vector<std::uint8_t> bytes(kSectors * 512);
    // 251 does not divide 512, so neighbouring sectors differ: sector 0 starts with 0, sector 1
    // with 512 % 251 = 10. A transfer to the wrong sector then shows.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
    board->set_storage(bytes);
  }
  std::size_t commands(std::uint8_t opcode) const {
    std::size_t n = 0;
    for (const auto& c : board->commands()) n += c.opcode == opcode;
    return n;
  }
};

// Steps of 13 that wrap at 256: seed 3 gives 3, 16, 29 and so on.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 13);
  return v;
}

// One write() call moves at most 64 KiB and returns the count, so the caller has to loop: 1048576
// / 65536 = 16 calls. Whole aligned sectors bypass the buffer, hence the Empty state and no read
// commands.
TEST(BlockIo, MegabyteWriteGoesAsSixteenCommandsOf64KiB) {
  Fixture f;
  auto data = pattern(1 << 20, 3);
  auto first = f.io.write(data);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 65536u);
  EXPECT_EQ(f.io.position(), 65536u);
  EXPECT_EQ(f.io.buffer_state(), SectorBufferState::Empty);
  std::size_t done = *first, calls = 1;
  while (done < data.size()) {
    auto n = f.io.write(std::span<const std::uint8_t>(data).subspan(done));
    ASSERT_TRUE(n) << n.error();
    done += *n;
    ++calls;
  }
  EXPECT_EQ(calls, 16u);
  EXPECT_EQ(f.commands(kOpcodeWriteSectors), 16u);
  EXPECT_EQ(f.commands(kOpcodeReadSectors), 0u);
  auto storage = f.board->storage();
  EXPECT_TRUE(std::equal(data.begin(), data.end(), storage.begin()));
}

TEST(BlockIo, PartialSectorsGoThroughTheBuffer) {
  {
    SCOPED_TRACE("100 bytes at 0, then flush");
    Fixture f;
    auto before = f.board->storage();
    auto data = pattern(100, 9);
    ASSERT_EQ(f.io.write(data).value(), 100u);
    EXPECT_EQ(f.io.buffer_state(), SectorBufferState::Dirty);
    EXPECT_EQ(f.io.position(), 100u);
    // The sector is read once to fill in the 412 bytes the write does not cover; nothing is
    // written until the flush.
    EXPECT_EQ(f.commands(kOpcodeReadSectors), 1u);
    EXPECT_EQ(f.commands(kOpcodeWriteSectors), 0u);
    ASSERT_TRUE(f.io.flush());
    EXPECT_EQ(f.commands(kOpcodeWriteSectors), 1u);
    EXPECT_EQ(f.io.buffer_state(), SectorBufferState::Clean);
    auto after = f.board->storage();
    // The old contents with the new bytes laid over them are what the board should hold, so a
    // damaged rest of the sector would show too.
    std::copy(data.begin(), data.end(), before.begin());
    EXPECT_EQ(after, before);
  }
  {
    SCOPED_TRACE("1000 bytes at 100");
    Fixture f;
    auto before = f.board->storage();
    ASSERT_TRUE(f.io.seek({BlockSeek::Origin::Start, 100}));
    auto data = pattern(1000, 5);
    // A write that starts inside a sector stops at its end: 512 - 100 = 412. Filling the sector to
    // its end also writes it back without a flush, which leaves the buffer empty.
    ASSERT_EQ(f.io.write(data).value(), 412u);
    EXPECT_EQ(f.io.position(), 512u);
    EXPECT_EQ(f.io.buffer_state(), SectorBufferState::Empty);
    EXPECT_EQ(f.commands(kOpcodeWriteSectors), 1u);
    std::copy_n(data.begin(), 412, before.begin() + 100);
    EXPECT_EQ(f.board->storage(), before);
  }
  {
    SCOPED_TRACE("10 bytes read at 510");
    Fixture f;
    ASSERT_TRUE(f.io.seek({BlockSeek::Origin::Start, 510}));
    std::vector<std::uint8_t> out(10);
    // Reads stop at the sector's end as well: 512 - 510 = 2 of the 10 bytes.
    ASSERT_EQ(f.io.read(out).value(), 2u);
    auto storage = f.board->storage();
    EXPECT_EQ(out[0], storage[510]);
    EXPECT_EQ(out[1], storage[511]);
  }
}

// Seeks are clamped to the range from 0 to the size instead of failing. Each relative seek below
// starts from where the one before it landed.
TEST(BlockIo, EndOfAreaAndSeekRules) {
  Fixture f;
  const std::uint64_t size = kSectors * 512;
  EXPECT_EQ(f.io.seek({BlockSeek::Origin::End, 0, 5}).value(), size) << "past the end lands on the size";
  // From the size this would land at -9, so it becomes 0.
  EXPECT_EQ(f.io.seek({BlockSeek::Origin::Current, 0, -static_cast<std::int64_t>(size) - 9}).value(), 0u);
  EXPECT_EQ(f.io.seek({BlockSeek::Origin::Start, size + 100}).value(), size);
  // The position is the size here, so a plain signed addition would overflow.
  EXPECT_EQ(f.io.seek({BlockSeek::Origin::Current, 0, INT64_MAX}).value(), size) << "saturates";
  EXPECT_EQ(f.io.seek({BlockSeek::Origin::End, 0, -512}).value(), size - 512);
  ASSERT_TRUE(f.io.seek({BlockSeek::Origin::End, 0, 0}));
  auto one = pattern(1, 1);
  auto past = f.io.write(one);
  // At the end a write is an error, while a read returns 0 bytes.
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), "Trying to write past end of area");
  std::vector<std::uint8_t> out(16);
  EXPECT_EQ(f.io.read(out).value(), 0u);

  // Within the sector a dirty buffer stays unwritten; leaving it writes it back.
  ASSERT_TRUE(f.io.seek({BlockSeek::Origin::Start, 1024}));
  ASSERT_TRUE(f.io.write(pattern(10, 7)));
  const auto writes = f.commands(kOpcodeWriteSectors);
  // 1500 still lies in sector 2 (bytes 1024 to 1535), so nothing is sent; 4096 below starts sector
  // 8 and forces the write-back.
  ASSERT_TRUE(f.io.seek({BlockSeek::Origin::Start, 1500}));
  EXPECT_EQ(f.io.buffer_state(), SectorBufferState::Dirty);
  EXPECT_EQ(f.commands(kOpcodeWriteSectors), writes);
  ASSERT_TRUE(f.io.seek({BlockSeek::Origin::Start, 4096}));
  EXPECT_EQ(f.io.buffer_state(), SectorBufferState::Empty);
  EXPECT_EQ(f.commands(kOpcodeWriteSectors), writes + 1);
}

TEST(BlockIo, DirtyBufferIsWrittenBackBeforeADirectTransfer) {
  Fixture f;
  // 10 bytes into sector 2, back to the sector's start, then a whole-sector write over it:
  // the board must end with the whole-sector data, and a direct read must see it.
  ASSERT_TRUE(f.io.seek({BlockSeek::Origin::Start, 1024}));
  ASSERT_TRUE(f.io.write(pattern(10, 40)));
  ASSERT_TRUE(f.io.seek({BlockSeek::Origin::Start, 1024}));
  auto whole = pattern(1024, 90);
  ASSERT_EQ(f.io.write(whole).value(), 1024u);
  // If the old 10 bytes were still waiting in the buffer, this flush would put them over the new
  // data and the comparison below would fail.
  ASSERT_TRUE(f.io.flush());
  auto storage = f.board->storage();
  EXPECT_TRUE(std::equal(whole.begin(), whole.end(), storage.begin() + 1024));

  // And for reads: a dirty change must reach the board before the board is read directly.
  ASSERT_TRUE(f.io.seek({BlockSeek::Origin::Start, 4096}));
  auto change = pattern(20, 200);
  ASSERT_TRUE(f.io.write(change));
  ASSERT_TRUE(f.io.seek({BlockSeek::Origin::Start, 4096}));
  std::vector<std::uint8_t> out(512);
  // The read covers a whole sector, and its first 20 bytes must be the change, not the fixture's
  // pattern.
  ASSERT_EQ(f.io.read(out).value(), 512u);
  EXPECT_TRUE(std::equal(change.begin(), change.end(), out.begin()));
}

// Each case has its own fixture, so a fault switched on in one does not reach the next.
TEST(BlockIo, CommandFailuresAreReported) {
  Fixture f;
  f.board->fail_bulk = UsbTransferError{UsbTransferError::Kind::TimedOut};
  auto data = pattern(512, 1);
  auto r = f.io.write(data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Usb error: transfer timed out");

  Fixture g;
  // The board takes 512 of the 4096 bytes but answers with a good status and residue 0, so only
  // the transfer's byte count gives the failure away.
  g.board->short_data_stage = 512;
  auto big = pattern(4096, 2);
  auto short_write = g.io.write(big);
  ASSERT_FALSE(short_write) << "a data stage the board cut short is no success";
  EXPECT_EQ(short_write.error(), "Operation error: The board moved 512 of 4096 bytes of the data stage");

  Fixture h;
  // Here the data does reach the storage; the write fails only because the status block is one
  // byte short.
  h.board->short_status = true;
  auto short_status = h.io.write(big);
  ASSERT_FALSE(short_status);
  EXPECT_EQ(short_status.error(), "Operation error: Invalid status data length");

  // A failed write-back keeps the buffer dirty and the position where it was.
  Fixture k;
  ASSERT_TRUE(k.io.write(pattern(10, 3)));
  // Set after the write, which needs a working board to read the sector into the buffer first.
  k.board->fail_bulk = UsbTransferError{UsbTransferError::Kind::Stall};
  // 8192 is in another sector, so the seek must write sector 0 back first, and that fails.
  EXPECT_FALSE(k.io.seek({BlockSeek::Origin::Start, 8192}));
  EXPECT_EQ(k.io.position(), 10u);
  EXPECT_EQ(k.io.buffer_state(), SectorBufferState::Dirty);
}

// The model's 11-byte flash info is no multiple of the 64-byte packet, so drive_operation takes
// the way through its padded buffer. The four bytes of the sector count all differ, so a wrong
// byte order would show.
TEST(Transport, InTransfersAreAskedInWholePackets) {
  auto board = std::make_shared<BoardModel>(8);
  board->reported_sectors = 0x01020304;
  RockusbTransport transport(board->endpoints(64));
  auto info = read_flash_info(transport);
  ASSERT_TRUE(info) << info.error().debug();
  EXPECT_EQ(info->sectors(), 0x01020304u);
  EXPECT_EQ(info->size_bytes(), std::uint64_t{0x01020304} * 512);
  // The data and status transfers do not add to the count.
  EXPECT_EQ(transport.commands_sent(), 1u);
}

TEST(Transport, DeadlineBoundsACommand) {
  auto board = std::make_shared<BoardModel>(8);
  RockusbTransport transport(board->endpoints());
  // Already over by 1 ms, so the command fails in budget() before its first transfer, though the
  // board would have answered.
  auto past = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
  auto info = read_flash_info(transport, past);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().debug(), "UsbError(TimedOut)");
}

TEST(Transport, RequestTypeIsNormalised) {
  EXPECT_EQ(normalized_request_type(0x40), 0x40);  // vendor, device
  EXPECT_EQ(normalized_request_type(0x60), 0x00);  // reserved type goes as standard
  EXPECT_EQ(normalized_request_type(0x45), 0x40);  // unknown recipient goes as device
  EXPECT_EQ(normalized_request_type(0x21), 0x21);  // class, interface
}

TEST(Transport, BulkInterfaceChoice) {
  const EndpointDescriptor bulk_in{0x81, 2, 512}, bulk_out{0x01, 2, 512}, interrupt_in{0x82, 3, 64},
      bulk_in2{0x83, 2, 64}, bulk_out2{0x02, 2, 512};
  EXPECT_EQ(choose_bulk_interface({{0, {bulk_in}}}), std::nullopt) << "only a bulk IN endpoint";
  EXPECT_EQ(choose_bulk_interface({{0, {interrupt_in, bulk_out}}}), std::nullopt);
  // Setting 0 lacks a bulk OUT endpoint, so its 0x81 must not be used. In setting 1 the interrupt
  // endpoint is passed over, and the first bulk OUT, 0x01, wins over 0x02.
  EXPECT_EQ(choose_bulk_interface({{0, {bulk_in}}, {1, {interrupt_in, bulk_in2, bulk_out, bulk_out2}}}),
            (BulkInterface{1, 0x83, 64, 0x01}));
  RockusbOpenError not_found{RockusbOpenError::Kind::NotFound, {}};
  EXPECT_EQ(not_found.debug(), "NotFound");
  EXPECT_FALSE(not_found.permission_denied());
  RockusbOpenError denied{RockusbOpenError::Kind::UsbError, {"LIBUSB_ERROR_ACCESS", "Access denied"}};
  EXPECT_EQ(denied.debug(), "UsbError(LIBUSB_ERROR_ACCESS: Access denied)");
  // Both this error and the busy one below are of kind UsbError, so the answer has to come from
  // the library's error, not the kind.
  EXPECT_TRUE(denied.permission_denied());
  RockusbOpenError busy{RockusbOpenError::Kind::UsbError, {"LIBUSB_ERROR_BUSY", "Resource busy"}};
  EXPECT_FALSE(busy.permission_denied());
}

}  // namespace
}  // namespace rockchip_usb
