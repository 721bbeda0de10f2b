// An image file opened for reading and writing, used as a card: the board path customises a
// decompressed image this way before it goes onto the board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <flasher_core/device/card_device.hpp>
#include <platform_core/result.hpp>

namespace flasher_core::device {

class FileCardDevice final : public CardDevice {
 public:
  static platform::Result<FileCardDevice> open(const std::string& path);
  FileCardDevice(FileCardDevice&& other) noexcept;
  FileCardDevice& operator=(FileCardDevice&& other) noexcept;
  FileCardDevice(const FileCardDevice&) = delete;
  FileCardDevice& operator=(const FileCardDevice&) = delete;
  ~FileCardDevice() override;

  platform::Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  platform::Result<std::size_t> write(std::span<const std::uint8_t> data) override;
  platform::Status flush() override { return {}; }
  platform::Result<std::uint64_t> seek(SeekFrom target) override;
  // The file's data reaches the disk (fsync).
  platform::Status sync() override;

 private:
  explicit FileCardDevice(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The image stream of the writer: a file read from its current position.
class FileReader final : public ByteReader {
 public:
  static platform::Result<FileReader> open(const std::string& path);
  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader() override;

  platform::Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  // The file's length from its metadata.
  platform::Result<std::uint64_t> length() const;
  int fd() const { return fd_; }

 private:
  explicit FileReader(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace flasher_core::device
