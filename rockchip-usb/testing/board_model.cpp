// The board model's protocol: command block, optional data stage, status, in the order a
// Rockusb device handles them, with the storage kept in memory.
#include "board_model.hpp"

#include <algorithm>

#include "rockchip_usb/boot_download.hpp"

namespace rockchip_usb::testing {
namespace {

using K = UsbTransferError::Kind;

// Forwards transfers to the board and ignores the time limits: the model never waits, it answers
// TimedOut at once where a real device would stay silent. The shared pointer keeps the board alive
// as long as a transport uses it.
class ModelEndpoints final : public UsbEndpoints {
 public:
  ModelEndpoints(std::shared_ptr<BoardModel> board, std::size_t mps) : board_(std::move(board)), mps_(mps) {}
  TransferOutcome bulk_out(std::span<const std::uint8_t> bytes, std::chrono::milliseconds) override {
    return board_->bulk_out(bytes);
  }
  TransferOutcome bulk_in(std::span<std::uint8_t> buffer, std::chrono::milliseconds) override {
    return board_->bulk_in(buffer);
  }
  std::expected<void, UsbTransferError> control_out(const ControlSetup& setup, std::span<const std::uint8_t> data,
                                                    std::chrono::milliseconds) override {
    return board_->control_out(setup, data);
  }
  std::size_t in_max_packet_size() const override { return mps_; }

 private:
  std::shared_ptr<BoardModel> board_;
  std::size_t mps_;
};

}  // namespace

BoardModel::BoardModel(std::uint64_t storage_sectors, Mode mode)
    : reported_sectors(static_cast<std::uint32_t>(storage_sectors)), mode_(mode), storage_(storage_sectors * kSectorSize) {}

// Opening the board afresh drops a half-finished command, so the new transport cannot read an old
// answer. The board must be owned by a std::shared_ptr, or shared_from_this() throws.
std::unique_ptr<UsbEndpoints> BoardModel::endpoints(std::size_t in_max_packet) {
  std::lock_guard guard(lock_);
  awaiting_out_.reset();
  pending_in_.clear();
  pending_status_.reset();
  return std::make_unique<ModelEndpoints>(shared_from_this(), in_max_packet);
}

// These getters copy under the lock, so a test can look while another thread drives the board.
std::vector<CommandBlock> BoardModel::commands() const { std::lock_guard g(lock_); return commands_; }
std::vector<BoardModel::ControlTransfer> BoardModel::control_transfers() const { std::lock_guard g(lock_); return controls_; }
std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> BoardModel::entries() const {
  std::lock_guard g(lock_);
  return entries_;
}
std::vector<std::uint8_t> BoardModel::storage() const { std::lock_guard g(lock_); return storage_; }
void BoardModel::set_storage(std::vector<std::uint8_t> bytes) { std::lock_guard g(lock_); storage_ = std::move(bytes); }
std::uint64_t BoardModel::write_commands() const { std::lock_guard g(lock_); return writes_; }
std::vector<std::uint8_t> BoardModel::reset_codes() const { std::lock_guard g(lock_); return resets_; }
BoardModel::Mode BoardModel::mode() const { std::lock_guard g(lock_); return mode_; }
void BoardModel::set_mode(Mode mode) { std::lock_guard g(lock_); mode_ = mode; }

// Each call made while absences remain uses one up: with absent_listings_ at 1, the first call
// says false and the next true. Call it once per listing.
bool BoardModel::listed() {
  std::lock_guard g(lock_);
  if (mode_ == Mode::Unplugged || mode_ == Mode::Restarted) return false;
  if (absent_listings_ > 0) {
    --absent_listings_;
    return false;
  }
  return true;
}

void BoardModel::queue_status(std::uint32_t tag, std::uint8_t status) {
  // The residue knob shows only in successful statuses; a failed one carries 0.
  auto bytes = status_block_bytes(tag, status == 0 ? residue : 0, status);
  pending_status_.emplace(bytes.begin(), bytes.begin() + (short_status ? kStatusBlockSize - 1 : kStatusBlockSize));
}

// Runs with lock_ already held by bulk_out and must not take it again, as std::mutex is not
// recursive. It only prepares the answer; bulk_in hands it out later.
void BoardModel::take_command(const CommandBlock& block) {
  commands_.push_back(block);
  // Widened before multiplying, so a large sector address does not wrap around.
  const std::uint64_t first = std::uint64_t{block.address} * kSectorSize;
  const std::uint64_t bytes = std::uint64_t{block.length} * kSectorSize;
  switch (block.opcode) {
    case kOpcodeFlashInfo: {
      const std::uint32_t sectors = reset_sent_ && answer_zero_sectors_after_reset ? 0 : reported_sectors;
      // Eleven bytes, the sector count first in little-endian order: 0x01020304 goes out as 04 03
      // 02 01.
      pending_in_ = {static_cast<std::uint8_t>(sectors), static_cast<std::uint8_t>(sectors >> 8),
                     static_cast<std::uint8_t>(sectors >> 16), static_cast<std::uint8_t>(sectors >> 24), 0, 0, 0, 0, 0, 0, 0};
      pending_in_at_ = 0;
      queue_status(block.tag, 0);
      return;
    }
    case kOpcodeReadSectors:
      // A read past the end queues no data, so the host's next IN transfer gets the failed status
      // straight away.
      if (first + bytes > storage_.size()) {
        queue_status(block.tag, 1);
        return;
      }
      pending_in_.assign(storage_.begin() + static_cast<std::ptrdiff_t>(first),
                         storage_.begin() + static_cast<std::ptrdiff_t>(first + bytes));
      pending_in_at_ = 0;
      queue_status(block.tag, 0);
      return;
    case kOpcodeWriteSectors:
      // Counted when the command arrives, before its data. With fail_after_writes at 1, the first
      // write's command block passes and its data stage already fails.
      ++writes_;
      // No status yet: the next bulk_out call is taken as this command's data, whatever it holds,
      // and queues the status itself.
      awaiting_out_ = block;
      return;
    case kOpcodeReset:
      resets_.push_back(block.subcode);
      // Only noted here; the mode changes in bulk_in once the host has read the status.
      reset_after_status_ = block.subcode;
      queue_status(block.tag, 0);
      return;
    default: queue_status(block.tag, 1); return;
  }
}

// Takes either the data stage of a waiting write or a new command block. The hook is copied out
// and called after the lock is released, since it may call board methods such as set_mode() that
// lock again.
TransferOutcome BoardModel::bulk_out(std::span<const std::uint8_t> bytes) {
  std::function<void(const CommandBlock&)> hook;
  CommandBlock seen;
  TransferOutcome answer;
  {
    std::lock_guard g(lock_);
    if (mode_ == Mode::Unplugged || mode_ == Mode::Restarted) return std::unexpected(UsbTransferError{K::Disconnected});
    if (mode_ == Mode::Maskrom) return std::unexpected(UsbTransferError{K::TimedOut});
    if (fail_bulk && (!fail_after_writes || writes_ >= *fail_after_writes)) return std::unexpected(*fail_bulk);
    if (awaiting_out_) {
      // Copied first, because reset() destroys the stored block.
      const CommandBlock block = *awaiting_out_;
      awaiting_out_.reset();
      // Without the knob all bytes are taken. With it at 512, a 4096-byte stage stores 512 and
      // returns 512, yet the status still reports success.
      const std::size_t taken = std::min(bytes.size(), short_data_stage.value_or(bytes.size()));
      const std::uint64_t first = std::uint64_t{block.address} * kSectorSize;
      // The transfer itself succeeds even when the range is bad; the host learns of the failure
      // from the status.
      if (first + taken > storage_.size()) {
        queue_status(block.tag, 1);
        return taken;
      }
      std::copy_n(bytes.begin(), taken, storage_.begin() + static_cast<std::ptrdiff_t>(first));
      queue_status(block.tag, 0);
      return taken;
    }
    // The size is tested first, so the four signature bytes are read only when they exist.
    if (bytes.size() != kCommandBlockSize || bytes[0] != 'U' || bytes[1] != 'S' || bytes[2] != 'B' || bytes[3] != 'C') {
      return std::unexpected(UsbTransferError{K::Stall});
    }
    seen = command_block_from_bytes(bytes.first<kCommandBlockSize>());
    take_command(seen);
    hook = on_command;
    answer = bytes.size();
  }
  if (hook) hook(seen);
  return answer;
}

// Hands out the data stage first, over as many calls as the host's buffers need, and then the
// status. The two never share a transfer.
TransferOutcome BoardModel::bulk_in(std::span<std::uint8_t> buffer) {
  std::lock_guard g(lock_);
  if (mode_ == Mode::Unplugged || mode_ == Mode::Restarted) return std::unexpected(UsbTransferError{K::Disconnected});
  if (mode_ == Mode::Maskrom) return std::unexpected(UsbTransferError{K::TimedOut});
  if (fail_bulk && (!fail_after_writes || writes_ >= *fail_after_writes)) return std::unexpected(*fail_bulk);
  if (pending_in_at_ < pending_in_.size()) {
    const std::size_t n = std::min(buffer.size(), pending_in_.size() - pending_in_at_);
    std::copy_n(pending_in_.begin() + static_cast<std::ptrdiff_t>(pending_in_at_), n, buffer.begin());
    pending_in_at_ += n;
    return n;
  }
  // Nothing to send, as when the host reads before a write's data stage has arrived.
  if (!pending_status_) return std::unexpected(UsbTransferError{K::TimedOut});
  const std::size_t n = std::min(buffer.size(), pending_status_->size());
  std::copy_n(pending_status_->begin(), n, buffer.begin());
  // Reading the status ends the command, even if the buffer was too small for all of it.
  pending_status_.reset();
  pending_in_.clear();
  pending_in_at_ = 0;
  // Done after the status is copied out, so the host still gets the answer to its reset. A board
  // left in Restarted reports Disconnected until set_mode() is called.
  if (reset_after_status_) {
    if (*reset_after_status_ == kResetToMaskrom) {
      mode_ = Mode::Maskrom;
      reset_sent_ = true;
    } else {
      mode_ = Mode::Restarted;
    }
    reset_after_status_.reset();
  }
  return n;
}

std::expected<void, UsbTransferError> BoardModel::control_out(const ControlSetup& setup,
                                                             std::span<const std::uint8_t> data) {
  std::lock_guard g(lock_);
  if (mode_ == Mode::Unplugged || mode_ == Mode::Restarted) return std::unexpected(UsbTransferError{K::Disconnected});
  if (control_fails || mode_ != Mode::Maskrom) return std::unexpected(UsbTransferError{K::Stall});
  // Recorded before any CRC check, so transfers of a rejected entry are listed too.
  controls_.push_back({setup, data.size()});
  entry_in_progress_.insert(entry_in_progress_.end(), data.begin(), data.end());
  // A full chunk means that more of the entry follows, so it stays in entry_in_progress_.
  if (data.size() == kBootChunkSize) return {};
  // A short transfer ends the entry: its last two bytes are the CRC of everything before,
  // except that a lone zero byte after a full transfer is padding.
  std::vector<std::uint8_t> whole;
  // Emptied whether or not the entry proves good, so a rejected one leaves nothing in front of the
  // next.
  whole.swap(entry_in_progress_);
  if (data.size() == 1 && whole.size() > 1) whole.pop_back();
  if (whole.size() < 2) return std::unexpected(UsbTransferError{K::Stall});
  // The CRC comes high byte first: 0x12 0x34 reads as 0x1234.
  const std::uint16_t crc = static_cast<std::uint16_t>((whole[whole.size() - 2] << 8) | whole.back());
  whole.resize(whole.size() - 2);
  if (crc16_ibm3740(0xFFFF, whole) != crc) return std::unexpected(UsbTransferError{K::Stall});
  // The 4095-byte case pads the entry with one zero byte that the CRC covers.
  entries_.emplace_back(setup.index, std::move(whole));
  // Entries with another index are stored but leave the board in maskrom.
  if (setup.index == 0x472) {
    mode_ = Mode::Loader;
    absent_listings_ = absent_listings_after_boot;
  }
  return {};
}

platform::Result<std::vector<UsbDeviceInfo>> ModelUsbHost::list_devices() {
  ++listings;
  // Called before the failure flag and the device list are read, so the hook can change both for
  // this very listing.
  if (before_listing) before_listing();
  if (listing_fails) return platform::fail("Failed to list USB devices: no access");
  std::vector<UsbDeviceInfo> out;
  for (auto& device : devices) {
    // listed() is asked of each board once per listing, which is what makes its countdown count
    // listings. Devices without a board are always shown.
    if (device.board && !device.board->listed()) continue;
    out.push_back(device.info);
  }
  return out;
}

std::expected<RockusbTransport, RockusbOpenError> ModelUsbHost::open(const UsbDeviceInfo& wanted) {
  // Failed attempts are counted as well.
  ++opens;
  if (open_failures > 0) {
    --open_failures;
    return std::unexpected(RockusbOpenError{RockusbOpenError::Kind::UsbError,
                                            {"LIBUSB_ERROR_ACCESS", "Access denied (insufficient permissions)"}});
  }
  for (auto& device : devices) {
    // Only bus and address pick the device; vendor and product ids are not compared.
    if (device.info.bus != wanted.bus || device.info.address != wanted.address) continue;
    if (!device.board) return std::unexpected(RockusbOpenError{RockusbOpenError::Kind::NotFound, {}});
    const auto mode = device.board->mode();
    // Leaves the loop for the same no-device error as an address that matches nothing.
    if (mode == BoardModel::Mode::Unplugged || mode == BoardModel::Mode::Restarted) break;
    return RockusbTransport(device.board->endpoints(), limits);
  }
  return std::unexpected(RockusbOpenError{RockusbOpenError::Kind::UsbError,
                                          {"LIBUSB_ERROR_NO_DEVICE", "No such device (it may have been disconnected)"}});
}

std::shared_ptr<BoardModel> ModelUsbHost::attach_board(std::uint16_t product_id, std::uint64_t storage_sectors,
                                                       BoardModel::Mode mode) {
  auto board = std::make_shared<BoardModel>(storage_sectors, mode);
  UsbDeviceInfo info;
  info.bus = 1;
  // The first device gets address 2 on port 1, the second address 3 on port 2. The numbers come
  // from the list's size, so they stay distinct only while no entry is removed from devices.
  info.address = static_cast<std::uint8_t>(devices.size() + 2);
  info.port_path = {static_cast<std::uint8_t>(devices.size() + 1)};
  info.vendor_id = 0x2207;
  info.product_id = product_id;
  devices.push_back({info, board});
  return board;
}

void ModelUsbHost::attach_device(std::uint16_t vendor_id, std::uint16_t product_id,
                                 std::optional<std::string> manufacturer) {
  UsbDeviceInfo info;
  info.bus = 1;
  info.address = static_cast<std::uint8_t>(devices.size() + 2);
  info.port_path = {static_cast<std::uint8_t>(devices.size() + 1)};
  info.vendor_id = vendor_id;
  info.product_id = product_id;
  info.manufacturer = std::move(manufacturer);
  // The null board makes open() answer NotFound for this device.
  devices.push_back({info, nullptr});
}

}  // namespace rockchip_usb::testing
