// The raw device's BlockQueue: whole blocks at block multiples inside the device, queued on a
// TransferRing; a transfer the system completes only in part is finished with ordinary I/O.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <flasher_core/device/block_queue.hpp>
#include <flasher_core/device/device_file.hpp>
#include <flasher_core/device/transfer_ring.hpp>

namespace flasher_core::device {

class RawBlockQueue final : public BlockQueue {
 public:
  // `end` is the device's size, read at each check (the device owns it and may learn it anew).
  RawBlockQueue(DeviceFile& file, std::unique_ptr<TransferRing> ring, unsigned depth,
                const std::uint64_t& end);
  ~RawBlockQueue() override;

  std::size_t depth() const override { return depth_; }
  bool accepts(std::uint64_t offset, std::size_t length) const override;
  platform::Status queue_write(std::uint64_t offset, std::span<const std::uint8_t> data,
                               std::uint64_t tag) override;
  platform::Status queue_read(std::uint64_t offset, std::span<std::uint8_t> buffer,
                              std::uint64_t tag) override;
  platform::Result<std::uint64_t> next_done() override;
  std::size_t in_flight() const override { return in_flight_; }
  void drain() override;
  void use_buffers(std::span<const std::span<std::uint8_t>> buffers) override;
  void release_buffers() override;

 private:
  struct Transfer {
    bool write = false;
    std::uint64_t offset = 0;
    std::span<std::uint8_t> bytes;
    std::uint64_t tag = 0;
  };
  platform::Status queue(Transfer transfer);
  platform::Status finish(const Transfer& transfer, std::int64_t result);

  DeviceFile& file_;
  std::unique_ptr<TransferRing> ring_;
  std::size_t depth_;
  const std::uint64_t& end_;
  std::vector<Transfer> slots_;  // indexed by the ring's tag, one per transfer in flight
  std::vector<bool> busy_;
  std::size_t in_flight_ = 0;
};

}  // namespace flasher_core::device
