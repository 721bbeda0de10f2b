// A Rockchip board in memory, behind the transport's endpoint interface, as the tests and
// benchmarks drive it: in maskrom it answers no bulk command and takes its loader through
// vendor control transfers; once the loader's 0x472 entry is in, it answers Rockusb commands
// on its storage. Faults (time-outs, stalls, short answers, unplugging) are switched on by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "rockchip_usb/command_block.hpp"
#include "rockchip_usb/usb_host.hpp"

namespace rockchip_usb::testing {

class BoardModel : public std::enable_shared_from_this<BoardModel> {
 public:
  enum class Mode { Maskrom, Loader, Restarted, Unplugged };

  BoardModel(std::uint64_t storage_sectors, Mode mode = Mode::Loader);

  // One endpoint set over this board (what opening it gives).
  std::unique_ptr<UsbEndpoints> endpoints(std::size_t in_max_packet = 512);

  // The faults and knobs; set them before the board is driven.
  std::uint32_t reported_sectors;                   // what flash info answers
  bool answer_zero_sectors_after_reset = false;     // a loader that never reaches its storage
  bool short_status = false;                        // status blocks of 12 bytes
  std::optional<std::size_t> short_data_stage;      // bytes an OUT data stage really takes
  std::uint32_t residue = 0;                        // residue of sector commands
  std::optional<UsbTransferError> fail_bulk;        // every bulk transfer fails so
  std::optional<std::uint64_t> fail_after_writes;   // ... but only after this many write commands
  bool control_fails = false;                       // control transfers stall
  int absent_listings_after_boot = 1;               // re-enumeration after the loader starts
  // Called with each command block the board takes (from the transfer's thread).
  std::function<void(const CommandBlock&)> on_command;

  // What happened.
  struct ControlTransfer {
    ControlSetup setup;
    std::size_t size = 0;
  };
  std::vector<CommandBlock> commands() const;
  std::vector<ControlTransfer> control_transfers() const;
  // The loader entries received whole (CRC checked), each with its code.
  std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> entries() const;
  std::vector<std::uint8_t> storage() const;
  void set_storage(std::vector<std::uint8_t> bytes);
  std::uint64_t write_commands() const;
  std::vector<std::uint8_t> reset_codes() const;
  Mode mode() const;
  void set_mode(Mode mode);
  // Whether a listing sees it now (counts down the re-enumeration).
  bool listed();

  // Endpoint side, called by the endpoint set.
  TransferOutcome bulk_out(std::span<const std::uint8_t> bytes);
  TransferOutcome bulk_in(std::span<std::uint8_t> buffer);
  std::expected<void, UsbTransferError> control_out(const ControlSetup& setup, std::span<const std::uint8_t> data);

 private:
  void take_command(const CommandBlock& block);
  void queue_status(std::uint32_t tag, std::uint8_t status);

  mutable std::mutex lock_;
  Mode mode_;
  std::vector<std::uint8_t> storage_;
  std::vector<CommandBlock> commands_;
  std::vector<ControlTransfer> controls_;
  std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> entries_;
  std::vector<std::uint8_t> entry_in_progress_;
  std::vector<std::uint8_t> resets_;
  std::uint64_t writes_ = 0;
  int absent_listings_ = 0;
  bool reset_sent_ = false;
  // The command in flight.
  std::optional<CommandBlock> awaiting_out_;
  std::vector<std::uint8_t> pending_in_;
  std::size_t pending_in_at_ = 0;
  std::optional<std::vector<std::uint8_t>> pending_status_;
  std::optional<std::uint8_t> reset_after_status_;
};

// A USB host that lists the given boards (and other devices) and opens boards as transports.
class ModelUsbHost final : public UsbHost {
 public:
  struct Attached {
    UsbDeviceInfo info;
    std::shared_ptr<BoardModel> board;  // null for a device that is not a board
  };
  std::vector<Attached> devices;
  bool listing_fails = false;
  int open_failures = 0;  // the next this many opens fail
  TransferLimits limits{};
  int opens = 0;
  int listings = 0;
  // Called at the start of each listing, after `listings` has counted it: boards can come and
  // go between two looks.
  std::function<void()> before_listing;

  platform::Result<std::vector<UsbDeviceInfo>> list_devices() override;
  std::expected<RockusbTransport, RockusbOpenError> open(const UsbDeviceInfo& device) override;

  // A board in flashing mode with the family's product id on bus 1.
  std::shared_ptr<BoardModel> attach_board(std::uint16_t product_id, std::uint64_t storage_sectors,
                                           BoardModel::Mode mode = BoardModel::Mode::Loader);
  void attach_device(std::uint16_t vendor_id, std::uint16_t product_id, std::optional<std::string> manufacturer);
};

}  // namespace rockchip_usb::testing
