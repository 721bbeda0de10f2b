// A file's ReadAhead on a TransferRing: reads at consecutive offsets from a starting one; a read
// that the ring completes only in part is finished with ordinary positioned reads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <flasher_core/device/read_ahead.hpp>
#include <flasher_core/device/transfer_ring.hpp>

namespace flasher_core::device {

class RingReadAhead final : public ReadAhead {
 public:
  // `fd` stays owned by the caller and must outlive this object.
  RingReadAhead(int fd, std::unique_ptr<TransferRing> ring, unsigned depth, std::uint64_t start);
  ~RingReadAhead() override;
  RingReadAhead(const RingReadAhead&) = delete;
  RingReadAhead& operator=(const RingReadAhead&) = delete;

  std::size_t depth() const override { return slots_.size(); }
  platform::Status queue_next(std::span<std::uint8_t> buffer, std::uint64_t tag) override;
  platform::Result<Done> next_done() override;
  std::size_t in_flight() const override { return in_flight_; }
  void drain() override;

 private:
  struct Read {
    bool busy = false;
    std::uint64_t offset = 0;
    std::span<std::uint8_t> buffer;
    std::uint64_t tag = 0;
  };

  int fd_;
  std::unique_ptr<TransferRing> ring_;
  std::vector<Read> slots_;  // indexed by the ring's tag
  std::uint64_t next_offset_;
  std::size_t in_flight_ = 0;
};

}  // namespace flasher_core::device
