// A directory of a mounted volume. Names are looked up case-insensitively against the long
// name and the short alias; new entries get a long name and an ASCII short alias.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform_core/result.hpp"
#include "platform_fat/file.hpp"

namespace platform::fat {

class FileSystem;

struct EntryInfo {
  std::string name;        // the long name, or the short name when there is none
  std::string short_name;  // "NAME.EXT"
  bool is_directory = false;
  std::uint32_t first_cluster = 0;
  std::uint32_t size = 0;
};

class Directory {
 public:
  Result<std::vector<EntryInfo>> list();
  Result<std::optional<EntryInfo>> find(std::string_view name);

  // Absent when no entry has that name; an entry that is a directory is an error.
  Result<std::optional<File>> open_file(std::string_view name);
  // Opens the file of that name, or creates it empty.
  Result<File> create_file(std::string_view name);
  Result<std::optional<Directory>> open_directory(std::string_view name);
  // Opens the directory of that name, or creates it; a file of that name is an error.
  Result<Directory> create_directory(std::string_view name);

  // 0 is the fixed root directory of FAT12/16.
  std::uint32_t first_cluster() const { return first_cluster_; }

 private:
  friend class FileSystem;
  Directory(FileSystem* fs, std::uint32_t first_cluster) : fs_(fs), first_cluster_(first_cluster) {}
  FileSystem* fs_;
  std::uint32_t first_cluster_;
};

}  // namespace platform::fat
