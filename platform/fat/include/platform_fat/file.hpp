// An open file of a mounted volume. Data goes to the stream as it is written; the directory
// entry (size, first cluster, time) and the FAT are brought up to date by close().
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform_core/result.hpp"

namespace platform::fat {

class FileSystem;

class File {
 public:
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Closes when still open; a failure there is lost, so callers close() themselves.
  ~File();

  Result<std::size_t> read(std::span<std::uint8_t> buffer);
  Result<std::size_t> write(std::span<const std::uint8_t> data);
  Status write_all(std::span<const std::uint8_t> data);
  Result<std::uint64_t> seek(std::uint64_t position);
  // Shortens (freeing clusters) or lengthens (with zeros) the file.
  Status truncate(std::uint64_t length);
  std::uint64_t size() const { return size_; }
  Status close();

 private:
  friend class Directory;
  File(FileSystem* fs, std::uint64_t entry_offset, std::uint32_t first_cluster, std::uint32_t size,
       std::vector<std::uint32_t> clusters);
  Status grow_chain(std::size_t clusters_needed);
  Status transfer(std::uint64_t at, std::span<std::uint8_t> read_into,
                  std::span<const std::uint8_t> write_from);

  FileSystem* fs_ = nullptr;
  std::uint64_t entry_offset_ = 0;  // of the short entry, in the stream
  std::uint32_t first_cluster_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
  std::vector<std::uint32_t> clusters_;
  bool modified_ = false;
  bool open_ = false;
};

}  // namespace platform::fat
