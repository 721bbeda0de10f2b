// A mounted FAT12/16/32 volume. Handles (directories, files) point back at it, so it lives
// behind a unique_ptr and must outlive them; close() writes what is still only in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "platform_core/result.hpp"
#include "platform_fat/directory.hpp"
#include "platform_fat/stream.hpp"

namespace platform::fat {

enum class FatType { fat12, fat16, fat32 };

struct Options {
  // Entry times are written in the local time of this clock.
  std::function<std::chrono::system_clock::time_point()> clock = [] {
    return std::chrono::system_clock::now();
  };
};

struct Statistics {
  std::uint32_t cluster_size = 0;    // bytes
  std::uint32_t total_clusters = 0;  // data clusters
  std::uint32_t free_clusters = 0;   // counted from the FAT itself
};

class FatTable;
struct Geometry;

class FileSystem {
 public:
  static Result<std::unique_ptr<FileSystem>> mount(Stream& stream, Options options = {});
  ~FileSystem();
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  FatType type() const;
  std::uint32_t cluster_size() const;
  // Where a data cluster (2 or more) starts, in bytes from the start of the stream.
  std::uint64_t cluster_offset(std::uint32_t cluster) const;
  Directory root();
  Result<Statistics> statistics();
  // Writes the FAT copies and, on FAT32, the free-cluster count and next-free hint of the
  // information sector, then flushes the stream. Handles must not be used afterwards.
  Status close();

  // Internals shared with Directory and File.
  struct Access;

 private:
  FileSystem(Stream& stream, Options options);
  Stream& stream_;
  Options options_;
  std::unique_ptr<Geometry> geometry_;
  std::unique_ptr<FatTable> fat_;
  bool closed_ = false;
  friend struct Access;
};

}  // namespace platform::fat
