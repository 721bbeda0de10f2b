// An in-memory card with an operation log, for tests of code that writes cards.
#pragma once

#include <algorithm>
#include <memory>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <flasher_core/device/block_queue.hpp>
#include <flasher_core/device/card_device.hpp>

namespace flasher_core::testing {

class MemoryCard;

// Queued transfers on a MemoryCard. They complete last-queued first, and their bytes move only
// when they complete, so a caller that touches a buffer before its transfer is back, or hashes
// chunks in the order they come back, gets a wrong card or a wrong digest.
class MemoryQueue final : public device::BlockQueue {
 public:
  MemoryQueue(MemoryCard& card, std::size_t depth) : card_(card), depth_(depth) {}
  std::size_t depth() const override { return depth_; }
  bool accepts(std::uint64_t offset, std::size_t length) const override;
  platform::Status queue_write(std::uint64_t offset, std::span<const std::uint8_t> data,
                               std::uint64_t tag) override;
  platform::Status queue_read(std::uint64_t offset, std::span<std::uint8_t> buffer,
                              std::uint64_t tag) override;
  platform::Result<std::uint64_t> next_done() override;
  std::size_t in_flight() const override { return queued_.size(); }
  void drain() override {
    while (!queued_.empty()) (void)next_done();
  }

 private:
  struct Transfer {
    bool write;
    std::uint64_t offset;
    std::span<std::uint8_t> bytes;
    std::uint64_t tag;
  };
  MemoryCard& card_;
  std::size_t depth_;
  std::vector<Transfer> queued_;
};

class MemoryCard final : public device::CardDevice {
 public:
  explicit MemoryCard(std::size_t size, std::uint8_t fill = 0) : bytes(size, fill) {}

  std::vector<std::uint8_t> bytes;
  std::vector<std::string> log;  // "write 1048576+4096", "read 0+512", "sync", "drop_cache"
  std::uint64_t position = 0;

  // Faults to inject.
  std::optional<std::uint64_t> flip_bit_on_read;  // a byte at this offset reads back changed
  std::optional<std::uint64_t> reads_end_at;      // reads stop here, as on a failing reader
  std::optional<std::string> sync_error;
  std::optional<std::string> queued_write_error;  // a queued write completes with this

  // Offer queued transfers (block_queue) as a raw device with asynchronous I/O does.
  bool queued = false;
  std::size_t queue_depth = 4;
  std::size_t most_in_flight = 0;

  device::BlockQueue* block_queue() override {
    if (!queued) return nullptr;
    if (!queue_) queue_ = std::make_unique<MemoryQueue>(*this, queue_depth);
    return queue_.get();
  }

  platform::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    std::size_t n = read_medium(position, buffer);
    log.push_back(fmt::format("read {}+{}", position, buffer.size()));
    position += n;
    return n;
  }
  platform::Result<std::size_t> write(std::span<const std::uint8_t> data) override {
    log.push_back(fmt::format("write {}+{}", position, data.size()));
    if (position + data.size() > bytes.size()) return platform::fail("No space left on device");
    std::memcpy(bytes.data() + position, data.data(), data.size());
    position += data.size();
    return data.size();
  }
  platform::Status flush() override { return {}; }
  platform::Result<std::uint64_t> seek(device::SeekFrom target) override {
    std::int64_t base = 0;
    std::int64_t offset = target.offset;
    switch (target.origin) {
      case device::SeekFrom::Origin::start:
        base = 0;
        offset = static_cast<std::int64_t>(target.position);
        break;
      case device::SeekFrom::Origin::current:
        base = static_cast<std::int64_t>(position);
        break;
      case device::SeekFrom::Origin::end:
        base = static_cast<std::int64_t>(bytes.size());
        break;
    }
    if (base + offset < 0) return platform::fail("seek to a negative position");
    position = static_cast<std::uint64_t>(base + offset);
    return position;
  }
  platform::Status sync() override {
    log.push_back("sync");
    if (sync_error) return platform::fail(*sync_error);
    return {};
  }
  platform::Status drop_cache() override {
    log.push_back("drop_cache");
    return {};
  }

  // A read of the medium as read() does it, at `offset`, without moving the position.
  std::size_t read_medium(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    std::uint64_t end = std::min<std::uint64_t>(bytes.size(), reads_end_at.value_or(bytes.size()));
    std::size_t n = offset >= end ? 0 : std::min<std::uint64_t>(buffer.size(), end - offset);
    if (n > 0) std::memcpy(buffer.data(), bytes.data() + offset, n);
    if (flip_bit_on_read && *flip_bit_on_read >= offset && *flip_bit_on_read < offset + n) {
      buffer[*flip_bit_on_read - offset] ^= 0x01;
    }
    return n;
  }

  // The log without reads, for checks of the write order.
  std::vector<std::string> writes_and_syncs() const {
    std::vector<std::string> out;
    for (const auto& entry : log) {
      if (entry.rfind("read", 0) != 0 && entry != "drop_cache") out.push_back(entry);
    }
    return out;
  }

 private:
  std::unique_ptr<MemoryQueue> queue_;
};

inline bool MemoryQueue::accepts(std::uint64_t offset, std::size_t length) const {
  return length > 0 && offset % 4096 == 0 && length % 4096 == 0 && offset + length <= card_.bytes.size();
}

inline platform::Status MemoryQueue::queue_write(std::uint64_t offset,
                                                 std::span<const std::uint8_t> data,
                                                 std::uint64_t tag) {
  if (queued_.size() >= depth_) return platform::fail("too many transfers queued");
  card_.log.push_back(fmt::format("write {}+{}", offset, data.size()));
  queued_.push_back({true, offset, {const_cast<std::uint8_t*>(data.data()), data.size()}, tag});
  card_.most_in_flight = std::max(card_.most_in_flight, queued_.size());
  return {};
}

inline platform::Status MemoryQueue::queue_read(std::uint64_t offset, std::span<std::uint8_t> buffer,
                                                std::uint64_t tag) {
  if (queued_.size() >= depth_) return platform::fail("too many transfers queued");
  card_.log.push_back(fmt::format("read {}+{}", offset, buffer.size()));
  queued_.push_back({false, offset, buffer, tag});
  card_.most_in_flight = std::max(card_.most_in_flight, queued_.size());
  return {};
}

inline platform::Result<std::uint64_t> MemoryQueue::next_done() {
  if (queued_.empty()) return platform::fail("no queued transfer to wait for");
  Transfer t = queued_.back();
  queued_.pop_back();
  if (t.write) {
    if (card_.queued_write_error) return platform::fail(*card_.queued_write_error);
    std::memcpy(card_.bytes.data() + t.offset, t.bytes.data(), t.bytes.size());
  } else {
    if (card_.read_medium(t.offset, t.bytes) < t.bytes.size()) {
      return platform::fail("device returned fewer bytes than the image length");
    }
  }
  return t.tag;
}

}  // namespace flasher_core::testing
