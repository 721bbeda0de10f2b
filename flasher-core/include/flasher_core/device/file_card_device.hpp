// An image file opened for reading and writing, used as a card: the board path customises a
// decompressed image this way before it goes onto the board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <flasher_core/device/card_device.hpp>
#include <platform_core/result.hpp>
#include <platform_files/unique_fd.hpp>

namespace flasher_core::device {

class FileCardDevice final : public CardDevice {
 public:
  static platform::Result<FileCardDevice> open(const std::string& path);
  FileCardDevice(FileCardDevice&&) noexcept = default;
  FileCardDevice& operator=(FileCardDevice&&) noexcept = default;
  ~FileCardDevice() override = default;

  platform::Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  platform::Result<std::size_t> write(std::span<const std::uint8_t> data) override;
  platform::Status flush() override { return {}; }
  platform::Result<std::uint64_t> seek(SeekFrom target) override;
  // The file's data reaches the disk (fsync).
  platform::Status sync() override;

 private:
  explicit FileCardDevice(int fd) : fd_(fd) {}
  platform::files::UniqueFd fd_;
};

// The image stream of the writer: a file read from its current position.
class FileReader final : public ByteReader {
 public:
  static platform::Result<FileReader> open(const std::string& path);
  FileReader(FileReader&&) noexcept = default;
  FileReader& operator=(FileReader&&) noexcept = default;
  ~FileReader() override = default;

  platform::Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  // Regular files only; the reads go to the kernel's workers, so that copying the image out of
  // the page cache overlaps the writer's hashing. The file's own position stays where it was.
  std::unique_ptr<ReadAhead> read_ahead(unsigned depth) override;
  // The file's length from its metadata.
  platform::Result<std::uint64_t> length() const;
  int fd() const { return fd_.get(); }

 private:
  explicit FileReader(int fd) : fd_(fd) {}
  platform::files::UniqueFd fd_;
};

}  // namespace flasher_core::device
