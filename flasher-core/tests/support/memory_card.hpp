// An in-memory card with an operation log, for tests of code that writes cards.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <flasher_core/device/card_device.hpp>

namespace flasher_core::testing {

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

  platform::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    std::uint64_t end = std::min<std::uint64_t>(bytes.size(), reads_end_at.value_or(bytes.size()));
    std::size_t n = position >= end ? 0 : std::min<std::uint64_t>(buffer.size(), end - position);
    if (n > 0) std::memcpy(buffer.data(), bytes.data() + position, n);
    if (flip_bit_on_read && *flip_bit_on_read >= position && *flip_bit_on_read < position + n) {
      buffer[*flip_bit_on_read - position] ^= 0x01;
    }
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

  // The log without reads, for checks of the write order.
  std::vector<std::string> writes_and_syncs() const {
    std::vector<std::string> out;
    for (const auto& entry : log) {
      if (entry.rfind("read", 0) != 0 && entry != "drop_cache") out.push_back(entry);
    }
    return out;
  }
};

}  // namespace flasher_core::testing
