// The system calls a raw device makes, behind an interface so that the block arithmetic of
// RawDevice can be checked against a recorder. Errors are errno values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include <platform_core/result.hpp>

namespace flasher_core::device {

template <typename T>
using SysResult = std::expected<T, int>;

class TransferRing;

class DeviceFile {
 public:
  virtual ~DeviceFile() = default;

  // One positioned read; 0 at the end of the device. Interrupted calls are repeated inside.
  virtual SysResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) = 0;
  // One positioned write; may be short.
  virtual SysResult<std::size_t> write_at(std::uint64_t offset,
                                          std::span<const std::uint8_t> data) = 0;
  // The size as the system reports it (seek to the end).
  virtual SysResult<std::uint64_t> size() = 0;
  virtual SysResult<void> sync() = 0;
  // Forgets cached pages so that the next reads reach the medium.
  virtual SysResult<void> drop_cache() = 0;
  // Whether transfers bypass the page cache (O_DIRECT); such transfers need aligned buffers.
  virtual bool direct() const = 0;
  // Asynchronous transfers on the same file with room for `depth` at once, or null where the
  // file or the system has none.
  virtual std::unique_ptr<TransferRing> open_ring(unsigned depth);
};

// A descriptor opened by open_device_file, owned and closed by the object.
class FdDeviceFile final : public DeviceFile {
 public:
  FdDeviceFile(int fd, bool direct);
  ~FdDeviceFile() override;
  FdDeviceFile(const FdDeviceFile&) = delete;
  FdDeviceFile& operator=(const FdDeviceFile&) = delete;

  SysResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override;
  SysResult<std::size_t> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  SysResult<std::uint64_t> size() override;
  SysResult<void> sync() override;
  SysResult<void> drop_cache() override;
  bool direct() const override { return direct_; }
  // Only direct transfers are queued: buffered ones would complete in the page cache and gain
  // nothing.
  std::unique_ptr<TransferRing> open_ring(unsigned depth) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool direct_;
};

struct OpenOptions {
  // Tests turn this off to exercise the buffered path on file systems that accept O_DIRECT.
  bool try_direct = true;
};

// Opens read-write with O_DIRECT, falling back to buffered I/O when the system refuses it.
// The error is the system's description of the last failure.
platform::Result<std::unique_ptr<FdDeviceFile>> open_device_file(const std::string& path,
                                                                  OpenOptions options = {});

}  // namespace flasher_core::device
