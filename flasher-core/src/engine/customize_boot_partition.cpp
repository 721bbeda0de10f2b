// Writing the first-boot and side files onto the card's FAT boot partition.
#include <flasher_core/engine/boot_partition.hpp>

#include <variant>

#include <flasher_core/cache/head_overlay.hpp>
#include <flasher_core/cache/partition_slice.hpp>
#include <flasher_core/provision/cmdline.hpp>
#include <flasher_core/provision/first_boot.hpp>
#include <flasher_core/provision/side_files.hpp>
#include <platform_core/try.hpp>
#include <platform_fat/file_system.hpp>

namespace flasher_core::engine {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Only a missing cmdline.txt may count as empty: treating an unreadable one (a directory of
// that name, a broken cluster chain, an I/O error) as empty would replace the card's kernel
// command line with the suffix alone, and the drone would no longer boot.
platform::Status check_cmdline_readable(platform::fat::Directory& root) {
  auto opened = TRY_STEP("read cmdline.txt", root.open_file("cmdline.txt"));
  if (opened) {
    TRY_STEP("read cmdline.txt", opened->close());
  }
  return {};
}

platform::Status write_files(platform::fat::Directory& root, const provision::FirstBootFiles& files,
                             const std::vector<provision::BootFile>& sides) {
  if (files) {
    if (const auto* cloud = std::get_if<provision::CloudInitFiles>(&*files)) {
      for (const auto& file : cloud->files) {
        if (auto r = write_boot_file(root, file); !r) return r;
      }
    } else {
      const auto& first_run = std::get<provision::FirstRunFiles>(*files);
      if (auto r = write_boot_file(root, first_run.script); !r) return r;
      if (auto r = check_cmdline_readable(root); !r) return r;
      if (auto r = provision::append_firstrun_to_cmdline(root, first_run.cmdline_suffix); !r) return r;
    }
  }
  for (const auto& side : sides) {
    if (auto r = write_boot_file(root, side); !r) return r;
  }
  return {};
}

}  // namespace

platform::Status write_boot_file(platform::fat::Directory& root, const provision::BootFile& file) {
  auto created = TRY_STEP("create " + file.name, root.create_file(file.name));
  TRY_STEP("truncate " + file.name, created.truncate(0));
  TRY_STEP("write " + file.name, created.write_all(bytes_of(file.contents)));
  // Closing writes the directory entry and the FAT; without them the data is unreachable.
  TRY_STEP("write " + file.name, created.close());
  return {};
}

platform::Status customize_boot_partition(device::CardDevice& target, std::span<std::uint8_t> head,
                                          const provision::ProvisionConfig& config) {
  const provision::FirstBootFiles files = provision::render_first_boot_files(config);
  const std::vector<provision::BootFile> sides = provision::provisioning_side_files(config);
  if (!files && sides.empty()) return {};

  auto location = TRY(find_fat_boot_partition(head));

  cache::HeadOverlay card(target, head);
  auto extent = TRY_STEP("slice boot partition", card.seek(device::SeekFrom::end(0)));
  if (auto r = check_partition_within(location, extent); !r) return r;
  TRY_STEP("slice boot partition", card.seek(device::SeekFrom::start(location.offset)));
  cache::PartitionSlice slice(cache::PartitionSlice::Inner(&card), location.offset, location.length);
  auto fs = TRY_STEP("open FAT filesystem", platform::fat::FileSystem::mount(slice));
  platform::fat::Directory root = fs->root();

  const platform::Status written = write_files(root, files, sides);
  // The FAT and, on FAT32, the information sector are only complete once the volume is
  // closed, so a failure there is as real as a failed write.
  const platform::Status closed = fs->close();
  if (!written) return written;
  if (!closed) return platform::fail("close FAT filesystem", closed.error());

  TRY_STEP("sync after customize", card.sync());
  return {};
}

}  // namespace flasher_core::engine
