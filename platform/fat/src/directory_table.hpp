// A directory's entries held in memory with where each 32-byte slot lives in the stream.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "geometry.hpp"
#include "names.hpp"
#include "platform_core/result.hpp"
#include "platform_fat/directory.hpp"
#include "platform_fat/file_system.hpp"

namespace platform::fat {

inline constexpr std::size_t entry_size = 32;
inline constexpr std::uint8_t attr_read_only = 0x01;
inline constexpr std::uint8_t attr_volume_id = 0x08;
inline constexpr std::uint8_t attr_directory = 0x10;
inline constexpr std::uint8_t attr_archive = 0x20;
inline constexpr std::uint8_t attr_long_name = 0x0F;
// FAT allows at most this many entries in one directory.
inline constexpr std::size_t max_directory_entries = 65536;
inline constexpr std::string_view directory_too_long = "a directory is longer than FAT allows";

// The most clusters a directory of this volume can have.
inline std::size_t max_directory_clusters(const Geometry& g) {
  return std::max<std::size_t>(1, max_directory_entries * entry_size / g.cluster_size);
}

struct Slot {
  EntryInfo info;
  ShortName short_name{};
  std::uint8_t attributes = 0;
  std::size_t index = 0;        // of the short entry
  std::size_t first_index = 0;  // of its first long-name entry (== index without one)
};

class DirectoryTable {
 public:
  static Result<DirectoryTable> load(FileSystem& fs, std::uint32_t first_cluster);

  std::vector<Slot> slots() const;
  std::optional<Slot> find(std::string_view name) const;
  std::uint64_t offset_of(std::size_t index) const;

  // Writes the entries (long-name entries, then the short entry) into free slots, growing the
  // directory when it has to; returns the stream offset of the short entry.
  Result<std::uint64_t> add(std::span<const std::uint8_t> entries);
  ShortName unique_alias(std::string_view long_name) const;

 private:
  struct Region {
    std::uint64_t offset;
    std::uint32_t bytes;
  };
  DirectoryTable(FileSystem& fs, std::uint32_t first_cluster) : fs_(&fs), first_cluster_(first_cluster) {}
  Status grow();
  std::size_t entry_count() const { return bytes_.size() / entry_size; }

  FileSystem* fs_;
  std::uint32_t first_cluster_;
  std::vector<std::uint32_t> clusters_;
  std::vector<Region> regions_;
  std::vector<std::uint8_t> bytes_;
};

// The 32 bytes of a short entry.
std::array<std::uint8_t, entry_size> short_entry(const ShortName& name, std::uint8_t attributes,
                                                 std::uint32_t first_cluster, std::uint32_t size,
                                                 std::chrono::system_clock::time_point now);
// Long-name entries for `units`, in on-disk order (highest ordinal first).
std::vector<std::uint8_t> long_name_entries(std::u16string_view units, const ShortName& alias);

}  // namespace platform::fat
