// A byte range of an image file as a FAT stream, counting the bytes that cross it.
#pragma once

#include <cstdint>
#include <string>

#include "platform_fat/stream.hpp"

namespace test_support {

class FileStream final : public platform::fat::Stream {
 public:
  FileStream(const std::string& path, std::uint64_t start, std::uint64_t length);
  ~FileStream() override;
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  platform::Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  platform::Result<std::size_t> write(std::span<const std::uint8_t> data) override;
  platform::Result<std::uint64_t> seek(std::uint64_t position) override;
  platform::Status flush() override { return {}; }
  std::uint64_t size() const override { return length_; }

  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_written = 0;
  std::uint64_t read_calls = 0;
  // Fails every write once this many bytes were written (for error paths).
  std::uint64_t fail_writes_after = UINT64_MAX;

 private:
  int fd_ = -1;
  std::uint64_t start_;
  std::uint64_t length_;
  std::uint64_t position_ = 0;
};

}  // namespace test_support
