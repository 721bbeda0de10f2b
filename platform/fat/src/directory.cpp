// Lookup and creation of entries in one directory.
#include "platform_fat/directory.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "access.hpp"
#include "directory_table.hpp"
#include "platform_core/try.hpp"
#include "volume_io.hpp"

namespace platform::fat {

// Keeps no entries between calls: each operation loads the directory's table from the volume
// again, starting at its first cluster, and searches or extends that copy. Creation first tries to
// open the name, so an existing entry is returned or its error passed on, and a new one is added
// only when the name is absent. New entries go through the table and the FAT is flushed last,
// because adding an entry can link another cluster to the directory.
Result<std::vector<EntryInfo>> Directory::list() {
  TRY(Access::usable(*fs_));
  auto table = TRY(DirectoryTable::load(*fs_, first_cluster_));
  std::vector<EntryInfo> out;
  for (auto& slot : table.slots()) {
    if (slot.info.name != "." && slot.info.name != "..") out.push_back(std::move(slot.info));
  }
  return out;
}

Result<std::optional<EntryInfo>> Directory::find(std::string_view name) {
  TRY(Access::usable(*fs_));
  auto table = TRY(DirectoryTable::load(*fs_, first_cluster_));
  auto slot = table.find(name);
  if (!slot) return std::optional<EntryInfo>();
  return std::optional<EntryInfo>(slot->info);
}

Result<std::optional<File>> Directory::open_file(std::string_view name) {
  TRY(Access::usable(*fs_));
  auto table = TRY(DirectoryTable::load(*fs_, first_cluster_));
  auto slot = table.find(name);
  if (!slot) return std::optional<File>();
  if (slot->info.is_directory) return fail(fmt::format("\"{}\" is a directory", name));
  std::vector<std::uint32_t> clusters;
  const std::uint64_t cluster_size = Access::geometry(*fs_).cluster_size;
  // First cluster 0 means the file owns no data, so its chain stays empty. Otherwise the size is
  // rounded up: 5000 bytes in 2048-byte clusters need 7047 / 2048 = 3. The 64-bit cluster_size
  // keeps that sum from wrapping for sizes near 4 GiB.
  if (slot->info.first_cluster != 0) {
    // The size says how many clusters the file needs: the walk stops there. An empty file
    // may still own one cluster.
    const std::uint64_t needed = std::max<std::uint64_t>(1, (slot->info.size + cluster_size - 1) / cluster_size);
    clusters = TRY(Access::fat(*fs_).chain(slot->info.first_cluster, static_cast<std::size_t>(needed),
                                           fmt::format("the cluster chain of \"{}\" is longer than the file", name)));
  }
  // Catches a chain that ends early, and also a nonzero size with first cluster 0, where the chain
  // is empty.
  if (std::uint64_t{slot->info.size} > clusters.size() * cluster_size) {
    return fail(fmt::format("\"{}\" is larger than its cluster chain", name));
  }
  return std::optional<File>(File(fs_, table.offset_of(slot->index), slot->info.first_cluster,
                                  slot->info.size, std::move(clusters)));
}

Result<File> Directory::create_file(std::string_view name) {
  auto existing = TRY(open_file(name));
  if (existing) return std::move(*existing);

  auto units = TRY(long_name_units(name));
  auto table = TRY(DirectoryTable::load(*fs_, first_cluster_));
  const ShortName alias = table.unique_alias(name);
  std::vector<std::uint8_t> entries;
  // A name that fits the short form takes a single entry; otherwise the long-name entries go in
  // front of the short one.
  if (short_name_basis(name).needs_long_name) entries = long_name_entries(units, alias);
  const auto entry = short_entry(alias, attr_archive, 0, 0, Access::now(*fs_));
  entries.insert(entries.end(), entry.begin(), entry.end());
  auto offset = TRY(table.add(entries));
  // The directory may have grown: its new cluster is linked in the FAT, written now.
  TRY(Access::fat(*fs_).flush());
  // The file starts with no cluster, and keeps the entry's offset so that close() can update it.
  return File(fs_, offset, 0, 0, {});
}

Result<std::optional<Directory>> Directory::open_directory(std::string_view name) {
  TRY(Access::usable(*fs_));
  auto table = TRY(DirectoryTable::load(*fs_, first_cluster_));
  auto slot = table.find(name);
  if (!slot) return std::optional<Directory>();
  if (!slot->info.is_directory) return fail(fmt::format("\"{}\" is not a directory", name));
  // Cluster 0 stands for the fixed root, so a handle made from it would list the wrong directory.
  if (slot->info.first_cluster == 0) return fail(fmt::format("the directory \"{}\" has no clusters", name));
  return std::optional<Directory>(Directory(fs_, slot->info.first_cluster));
}

Result<Directory> Directory::create_directory(std::string_view name) {
  auto existing = TRY(open_directory(name));
  if (existing) return *existing;

  // Converted before anything is allocated, so a rejected name leaves the FAT untouched.
  auto units = TRY(long_name_units(name));
  auto table = TRY(DirectoryTable::load(*fs_, first_cluster_));
  FatTable& fat = Access::fat(*fs_);
  const Geometry& g = Access::geometry(*fs_);
  const auto now = Access::now(*fs_);

  auto cluster = TRY(fat.allocate(1));
  const std::uint32_t first = cluster.front();
  // "." and ".." lead the new directory; ".." of a child of the root points at cluster 0.
  std::vector<std::uint8_t> body(g.cluster_size, 0);
  ShortName dot;
  dot.fill(' ');
  dot[0] = '.';
  ShortName dotdot = dot;
  dotdot[1] = '.';
  const auto self = short_entry(dot, attr_directory, first, 0, now);
  // The FAT32 root has a real cluster number, which is replaced by 0 here; the fixed root of
  // FAT12/16 is 0 already, and other parents keep their number.
  const std::uint32_t parent = first_cluster_ == g.root_cluster && g.type == FatType::fat32 ? 0 : first_cluster_;
  const auto up = short_entry(dotdot, attr_directory, parent, 0, now);
  std::copy(self.begin(), self.end(), body.begin());
  std::copy(up.begin(), up.end(), body.begin() + entry_size);
  // The body is written before an entry refers to it, so the name never leads to stale cluster
  // contents. On failure the cluster is given back, and the write error is reported whatever the
  // release returns.
  if (auto r = write_at(Access::stream(*fs_), g.cluster_offset(first), body); !r) {
    (void)fat.free_chain({first});
    return fail("write a directory", r.error());
  }

  const ShortName alias = table.unique_alias(name);
  std::vector<std::uint8_t> entries;
  if (short_name_basis(name).needs_long_name) entries = long_name_entries(units, alias);
  const auto entry = short_entry(alias, attr_directory, first, 0, now);
  entries.insert(entries.end(), entry.begin(), entry.end());
  // Without an entry nothing would lead to the new cluster, so it is released here too.
  if (auto offset = table.add(entries); !offset) {
    (void)fat.free_chain({first});
    return fail(offset.error());
  }
  TRY(fat.flush());
  return Directory(fs_, first);
}

}  // namespace platform::fat
