// A board's built-in storage as a byte-addressed device: reads and writes at a position,
// turned into 512-byte sector commands of at most 64 KiB, with one sector buffer for the
// partial sectors at either end. Used from one thread at a time (a blocking-pool thread).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform_core/result.hpp"
#include "rockchip_usb/command_block.hpp"
#include "rockchip_usb/rockusb_transport.hpp"

namespace rockchip_usb {

// Largest direct transfer: 128 sectors in one command.
inline constexpr std::size_t kMaxTransferBytes = 65536;

inline constexpr const char* kWritePastEnd = "Trying to write past end of area";

enum class SectorBufferState { Empty, Clean, Dirty };

struct BlockSeek {
  enum class Origin { Start, Current, End };
  Origin origin = Origin::Start;
  std::uint64_t position = 0;  // Start
  std::int64_t offset = 0;     // Current, End
};

class RockusbBlockIo {
 public:
  // The area runs from sector 0 for `size` bytes.
  RockusbBlockIo(RockusbTransport transport, std::uint64_t size)
      : transport_(std::move(transport)), size_(size) {}
  RockusbBlockIo(RockusbBlockIo&&) noexcept = default;

  // Bytes read into the start of `buffer`; 0 at the end of the area.
  platform::Result<std::size_t> read(std::span<std::uint8_t> buffer);
  // Bytes taken from the start of `data` (at most 65536).
  platform::Result<std::size_t> write(std::span<const std::uint8_t> data);
  // Clamps to the area; never fails for a target outside it.
  platform::Result<std::uint64_t> seek(BlockSeek target);
  // Writes a held-back partial sector.
  platform::Status flush();

  std::uint64_t position() const { return position_; }
  std::uint64_t size() const { return size_; }
  SectorBufferState buffer_state() const { return state_; }
  RockusbTransport& transport() { return transport_; }

 private:
  struct Plan {
    bool end = false;
    bool direct = false;
    std::size_t count = 0;
    std::size_t offset = 0;  // within the sector buffer
  };
  platform::Result<Plan> plan_transfer(std::size_t length);
  platform::Status write_back_sector();
  platform::Status advance_position(std::size_t count);
  std::uint32_t current_sector() const { return static_cast<std::uint32_t>(position_ / kSectorSize); }

  RockusbTransport transport_;
  std::uint64_t position_ = 0;
  std::uint64_t size_;
  std::array<std::uint8_t, kSectorSize> sector_{};
  SectorBufferState state_ = SectorBufferState::Empty;
};

}  // namespace rockchip_usb
