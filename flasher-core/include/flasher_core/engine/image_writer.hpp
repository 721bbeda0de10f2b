// The image writer: an OS image onto a card, read back and compared by SHA-256, then the
// boot partition customised, and the first megabyte written last of all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include <flasher_core/device/byte_reader.hpp>
#include <flasher_core/device/card_device.hpp>
#include <flasher_core/engine/boot_partition_steps.hpp>
#include <flasher_core/engine/write_stage.hpp>
#include <flasher_core/provision/records.hpp>
#include <flasher_core/velmorad/outcome.hpp>
#include <platform_core/result.hpp>

namespace flasher_core::engine {

inline constexpr std::size_t kChunkSize = 1 << 20;      // also the size of block 0
inline constexpr std::uint64_t kTailWipeSize = 1 << 20;
// The chunk of a card with queued transfers: several are in flight at once.
inline constexpr std::size_t kQueuedChunkSize = kChunkSize / 2;
inline constexpr std::chrono::milliseconds kProgressInterval{100};

inline constexpr const char* kVerificationFailed =
    "Verification failed: the card does not match the image";

struct WriterHooks {
  BootPartitionSteps steps = default_boot_partition_steps();
  // The monotonic clock that spaces progress reports; tests step it by hand.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  // Keep several transfers in flight where the card can (hashing then overlaps the device's
  // work); off, every transfer waits for the one before it, as on cards without a queue.
  bool queued_io = true;
};

// Writes `image` (from its current position, `image_length` bytes as the caller knows them)
// onto `card`. Result: the daemon package's outcome when the config carries one.
platform::Result<std::optional<velmorad::VelmoradOutcome>> flash_image_to_device(
    device::CardDevice& card, device::ByteReader& image, std::uint64_t image_length, bool verify,
    const provision::ProvisionConfig& config, const ProgressCallback& progress,
    const WriterHooks& hooks = {});

// Reads until the buffer is full or the stream ends; returns the bytes read.
platform::Result<std::size_t> read_up_to(device::ByteReader& stream, std::span<std::uint8_t> buffer);

}  // namespace flasher_core::engine
