// What directories and files reach inside their volume.
#pragma once

#include <chrono>

#include "fat_table.hpp"
#include "geometry.hpp"
#include "platform_fat/file_system.hpp"

namespace platform::fat {

// Opens a volume's private members to directories and files through static calls, with the stream
// and FAT as mutable references and the geometry read-only.
struct FileSystem::Access {
  static Stream& stream(FileSystem& fs) { return fs.stream_; }
  static const Geometry& geometry(FileSystem& fs) { return *fs.geometry_; }
  static FatTable& fat(FileSystem& fs) { return *fs.fat_; }
  static std::chrono::system_clock::time_point now(FileSystem& fs) { return fs.options_.clock(); }
  // Tests just the closed flag, so callers run it before touching the volume.
  static Status usable(FileSystem& fs) {
    if (fs.closed_) return fail("the file system is closed");
    return {};
  }
};

using Access = FileSystem::Access;

}  // namespace platform::fat
