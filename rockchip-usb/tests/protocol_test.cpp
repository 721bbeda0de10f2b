// The Rockusb wire formats, the command state machine's steps and status checks, the error
// texts, and the boot download's transfers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rockchip_usb/boot_download.hpp"
#include "rockchip_usb/command_block.hpp"
#include "rockchip_usb/operation.hpp"

namespace rockchip_usb {
namespace {

// Plays the USB side by hand, so command encoding, status checks and download chunking run with no
// board attached. A test asks an operation for its next step, copies out the bytes to send or
// fills the buffer it is offered, may report a count with transferred, and asks again until it
// gets Finished. The operation keeps its progress between those calls, so their order matters. The
// boot download is driven by a similar loop over control transfers. This helper takes one step and
// copies its bytes; any step but a bulk write records a failure and gives an empty vector.
std::vector<std::uint8_t> wire(Operation& op) {
  auto step = op.next_step();
  auto* out = std::get_if<WriteBulk>(&step);
  EXPECT_NE(out, nullptr);
  return out ? std::vector<std::uint8_t>(out->bytes.begin(), out->bytes.end()) : std::vector<std::uint8_t>{};
}

TEST(CommandBlock, EachCommandEncodesItsFields) {
  // 1024 bytes make two 512-byte sectors, so the read must encode length 0x400 and count 2, while
  // the write gets only the first 512 bytes and must encode count 1.
  std::vector<std::uint8_t> sectors(1024);
  auto read_op = read_lba_command(5, sectors);
  auto write_op = write_lba_command(0x01020304, std::span<const std::uint8_t>(sectors).first(512));
  auto info_op = read_flash_info_command();
  auto reset_op = reset_device_command(3);
  struct Expect {
    const char* name;
    Operation* op;
    // These bytes mix two byte orders. The transfer length in 8 to 11 is low byte first, so 1024
    // is 00 04 00 00, while the sector address in 17 to 20 and the count in 22 and 23 are high
    // byte first. Address 0x01020304 has four different bytes, so a swapped order shows up.
    std::vector<std::uint8_t> bytes_8_to_23;
  };
  const Expect cases[] = {
      {"read sectors", &read_op, {0x00, 0x04, 0x00, 0x00, 0x80, 0x00, 0x0A, 0x14, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x02}},
      {"write sectors", &write_op, {0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x15, 0x00, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x01}},
      {"flash info", &info_op, {0x0B, 0x00, 0x00, 0x00, 0x80, 0x00, 0x06, 0x1A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"reset", &reset_op, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t tag = c.op->block().tag;
    auto bytes = wire(*c.op);
    // A wrong length must end the test here, because the indexing and the fixed 31-byte span below
    // would run past a shorter vector.
    ASSERT_EQ(bytes.size(), 31u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "USBC");
    // The tag is expected high byte first. Only its outer bytes are compared directly; the middle
    // two go through the decoding at the end of the loop.
    EXPECT_EQ(bytes[4], tag >> 24);
    EXPECT_EQ(bytes[7], tag & 0xFF);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 8, bytes.begin() + 24), c.bytes_8_to_23);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 24, bytes.end()), std::vector<std::uint8_t>(7, 0));
    EXPECT_EQ(command_block_from_bytes(std::span<const std::uint8_t, 31>(bytes.data(), 31)), c.op->block());
  }
  EXPECT_NE(read_flash_info_command().block().tag, read_flash_info_command().block().tag) << "a fresh tag each";
}

TEST(Operation, ResetTakesTwoStepsBeforeItsCheck) {
  auto op = reset_device_command(0);
  auto first = op.next_step();
  ASSERT_TRUE(std::holds_alternative<WriteBulk>(first));
  EXPECT_EQ(std::get<WriteBulk>(first).bytes.size(), 31u);
  // A reset moves no data, so the status read follows the command at once, where a sector read has
  // a data step in between.
  auto second = op.next_step();
  ASSERT_TRUE(std::holds_alternative<ReadBulk>(second));
  auto status = status_block_bytes(op.block().tag, 0, 0);
  // The reply is written through the span the operation handed out. No count is reported with
  // transferred, yet success is expected, so an unreported step has to pass as complete.
  std::copy(status.begin(), status.end(), std::get<ReadBulk>(second).buffer.begin());
  auto third = op.next_step();
  ASSERT_TRUE(std::holds_alternative<Finished>(third));
  EXPECT_TRUE(std::get<Finished>(third).result.has_value());
}

// Runs a sector read of 1024 bytes whose status is `status` (13 bytes, or fewer with `received`).
OperationResult finish_read(std::function<std::vector<std::uint8_t>(std::uint32_t tag)> status,
                            std::size_t data_moved = 1024, std::optional<std::size_t> received = {}) {
  std::vector<std::uint8_t> buffer(1024);
  auto op = read_lba_command(0, buffer);
  // The command write is not inspected here, but it must be taken, since the data buffer comes
  // only with the following call.
  op.next_step();
  auto data = op.next_step();
  EXPECT_EQ(std::get<ReadBulk>(data).buffer.size(), 1024u);
  // A count applies to the step handed out last, so it has to be reported before next_step moves
  // on to the status.
  op.transferred(data_moved);
  auto st = op.next_step();
  // The tag exists only once the command is built, so the reply comes from a function called at
  // this point. That lets a case echo the tag or answer with t + 1.
  auto bytes = status(op.block().tag);
  auto target = std::get<ReadBulk>(st).buffer;
  std::copy_n(bytes.begin(), std::min(bytes.size(), target.size()), target.begin());
  // This changes only the reported count. With 12, all 13 bytes are already in the buffer, but the
  // operation is told that one did not arrive.
  op.transferred(received.value_or(bytes.size()));
  return std::get<Finished>(op.next_step()).result;
}

std::vector<std::uint8_t> status(std::string signature, std::uint32_t tag, std::uint32_t residue, std::uint8_t code) {
  auto bytes = status_block_bytes(tag, residue, code);
  // The signature must be exactly four characters: a longer one would overwrite the tag that
  // follows it, and a shorter one would leave part of the original signature.
  std::copy(signature.begin(), signature.end(), bytes.begin());
  return {bytes.begin(), bytes.end()};
}

TEST(Operation, StatusChecksComeInOrder) {
  using K = CommandStatusError::Kind;
  // An empty error means the read must succeed with value, which is not looked at for failing
  // cases. An empty received reports the full reply length.
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>(std::uint32_t)> status;
    std::size_t data_moved;
    std::optional<std::size_t> received;
    std::optional<K> error;
    std::uint32_t value;
  };
  // Some replies are wrong in several ways, and the expected error shows which check wins. The
  // second has a bad signature, a bad tag and code 1, yet must give the signature error; the
  // fourth has code 1 and a bad tag and must give FailedStatus. A residue of 2048 exceeds the 1024
  // planned bytes and cannot be parsed as valid, while 512 is a possible shortfall and counts as
  // incomplete.
  const Case cases[] = {
      {"passed", [](std::uint32_t t) { return status("USBS", t, 0, 0); }, 1024, {}, {}, 1024},
      {"signature before status", [](std::uint32_t t) { return status("USBC", t + 1, 0, 1); }, 1024, {}, K::InvalidStatusSignature, 0},
      {"status byte 2", [](std::uint32_t t) { return status("USBS", t, 0, 2); }, 1024, {}, K::InvalidStatusStatus, 0},
      {"failed before tag", [](std::uint32_t t) { return status("USBS", t + 1, 0, 1); }, 1024, {}, K::FailedStatus, 0},
      {"tag", [](std::uint32_t t) { return status("USBS", t + 1, 0, 0); }, 1024, {}, K::TagMismatch, 0},
      {"residue beyond the transfer", [](std::uint32_t t) { return status("USBS", t, 2048, 0); }, 1024, {}, K::ReplyParseFailure, 0},
      {"residue left over", [](std::uint32_t t) { return status("USBS", t, 512, 0); }, 1024, {}, K::IncompleteTransfer, 0},
      {"short data stage", [](std::uint32_t t) { return status("USBS", t, 0, 0); }, 512, {}, K::IncompleteTransfer, 0},
      {"short status", [](std::uint32_t t) { return status("USBS", t, 0, 0); }, 1024, 12, K::InvalidStatusLength, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = finish_read(c.status, c.data_moved, c.received);
    if (!c.error) {
      ASSERT_TRUE(result.has_value()) << result.error().debug();
      EXPECT_EQ(std::get<std::uint32_t>(*result), c.value);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, *c.error) << result.error().debug();
    }
  }
}

TEST(Operation, ShortStatusIsRefusedEvenWhenStaleBytesLookPassed) {
  // The wire area still holds the command block; a 0-byte status must not be read from it.
  auto op = reset_device_command(0);
  op.next_step();
  op.next_step();
  op.transferred(0);
  auto result = std::get<Finished>(op.next_step()).result;
  ASSERT_FALSE(result.has_value());
  // The length has to be judged before the content: a leftover command block starts with USBC, so
  // checking the signature first would report a different error.
  EXPECT_EQ(result.error().kind, CommandStatusError::Kind::InvalidStatusLength);
}

TEST(Errors, DisplayAndDebugTexts) {
  using K = CommandStatusError::Kind;
  struct Case {
    CommandStatusError error;
    const char* display;
    const char* debug;
  };
  // The signature is printed as decimal byte values: 85, 83, 66, 67 are the characters USBC.
  const Case cases[] = {
      {{K::TagMismatch}, "Tag mismatch between command and status", "TagMismatch"},
      {{.kind = K::InvalidStatusSignature, .signature = {85, 83, 66, 67}},
       "Incorrect status Signature receveived: [85, 83, 66, 67]", "InvalidStatusSignature([85, 83, 66, 67])"},
      {{.kind = K::InvalidStatusStatus, .status = 7}, "Invalid status status: 7", "InvalidStatusStatus(7)"},
      {{K::InvalidStatusLength}, "Invalid status data length", "InvalidStatusLength"},
      {{K::ReplyParseFailure}, "Failed to parse reply", "ReplyParseFailure"},
      {{K::FailedStatus}, "Device indicated operation failed", "FailedStatus"},
      {{.kind = K::IncompleteTransfer, .moved = 512, .planned = 1024},
       "The board moved 512 of 1024 bytes of the data stage", "IncompleteTransfer(512, 1024)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  using T = UsbTransferError::Kind;
  // Only Unknown carries a number into its texts, so it is the one case that sets a second field.
  const std::pair<UsbTransferError, std::pair<const char*, const char*>> transfers[] = {
      {{T::Cancelled}, {"transfer was cancelled", "Cancelled"}},
      {{T::Stall}, {"endpoint stalled", "Stall"}},
      {{T::Disconnected}, {"device disconnected", "Disconnected"}},
      {{T::Fault}, {"hardware fault or protocol violation", "Fault"}},
      {{T::InvalidArgument}, {"invalid or unsupported argument", "InvalidArgument"}},
      {{T::TimedOut}, {"transfer timed out", "TimedOut"}},
      {{T::Unknown, -99}, {"unknown (-99)", "Unknown(-99)"}},
  };
  for (const auto& [error, texts] : transfers) {
    EXPECT_EQ(error.display(), texts.first);
    EXPECT_EQ(error.debug(), texts.second);
  }
  // Wrapping adds a prefix to both texts. The two wrappers differ in cause: a status error stays
  // reachable through it, while a transfer error gives null.
  auto op_error = RockusbError::from(CommandStatusError{K::FailedStatus});
  EXPECT_EQ(op_error.display(), "Operation error: Device indicated operation failed");
  EXPECT_EQ(op_error.debug(), "OperationError(FailedStatus)");
  ASSERT_NE(op_error.cause(), nullptr);
  auto usb_error = RockusbError::from(UsbTransferError{T::Stall});
  EXPECT_EQ(usb_error.display(), "Usb error: endpoint stalled");
  EXPECT_EQ(usb_error.debug(), "UsbError(Stall)");
  EXPECT_EQ(usb_error.cause(), nullptr);
}

TEST(BootDownload, CrcIsIbm3740) {
  // These nine digits are the customary check input for CRC parameters; a wrong polynomial, seed
  // or bit order would miss 0x29B1.
  const std::string check = "123456789";
  EXPECT_EQ(crc16_ibm3740(0xFFFF, std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())), 0x29B1);
}

TEST(BootDownload, TransferSizesAndPayloads) {
  // Each stream is the entry plus two CRC bytes, cut into pieces of 4096. Two lengths are special.
  // 4094 + 2 fills a piece exactly, so one extra byte follows. 4095 would leave room for only half
  // the CRC, so it is padded to 4096 and the CRC goes out whole in the next piece.
  const std::pair<std::size_t, std::vector<std::size_t>> cases[] = {
      {0, {2}}, {1, {3}}, {4094, {4096, 1}}, {4095, {4096, 2}}, {4096, {4096, 2}}, {8192, {4096, 4096, 2}}};
  for (const auto& [length, sizes] : cases) {
    SCOPED_TRACE(length);
    std::vector<std::uint8_t> entry(length);
    for (std::size_t i = 0; i < length; ++i) entry[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto download = boot_download_start(entry, 0x471);
    std::vector<std::size_t> seen;
    std::vector<std::uint8_t> stream;
    // The bound turns a download that never finishes into a failed comparison instead of a hang.
    // The longest case needs four calls: three transfers and Finished.
    for (int guard = 0; guard < 10; ++guard) {
      auto step = boot_download_next_transfer(download);
      if (std::holds_alternative<Finished>(step)) break;
      const auto& control = std::get<WriteControl>(step);
      EXPECT_EQ(control.request_type, 0x40);
      EXPECT_EQ(control.request, 0x0C);
      EXPECT_EQ(control.value, 0);
      EXPECT_EQ(control.index, 0x471);
      seen.push_back(control.data.size());
      stream.insert(stream.end(), control.data.begin(), control.data.end());
    }
    EXPECT_EQ(seen, sizes);
    // The payload: the entry (a 4095-byte one padded with a zero), then its CRC high byte first.
    std::vector<std::uint8_t> covered = entry;
    if (length == 4095) covered.push_back(0);
    // The pad byte of the 4095 case is part of the checksummed data, so it must be added before
    // this call.
    const std::uint16_t crc = crc16_ibm3740(0xFFFF, covered);
    std::vector<std::uint8_t> expected = covered;
    expected.push_back(static_cast<std::uint8_t>(crc >> 8));
    expected.push_back(static_cast<std::uint8_t>(crc));
    // Unlike that pad, this closing zero comes after the CRC and is not covered by it.
    if (length == 4094) expected.push_back(0);
    EXPECT_EQ(stream, expected);
  }
  std::vector<std::uint8_t> empty;
  auto download = boot_download_start(empty, 0x472);
  // With no bytes to process the CRC stays at its seed 0xFFFF, so both payload bytes are 0xFF.
  auto only = std::get<WriteControl>(boot_download_next_transfer(download));
  EXPECT_EQ(std::vector<std::uint8_t>(only.data.begin(), only.data.end()), (std::vector<std::uint8_t>{0xFF, 0xFF}));
}

}  // namespace
}  // namespace rockchip_usb
