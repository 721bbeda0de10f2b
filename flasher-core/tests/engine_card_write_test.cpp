// A whole card write through the image writer with the product's boot-partition steps: the
// card that results carries the first-boot files and the daemon package, as mtools and
// fsck.fat read them, also when the boot partition starts inside the first megabyte.
#include <gtest/gtest.h>

#include <ostream>

#include <fstream>

#include <flasher_core/device/file_card_device.hpp>
#include <flasher_core/engine/image_writer.hpp>
#include <flasher_core/provision/first_boot.hpp>
#include <flasher_core/velmorad/package_choice.hpp>

#include "platform_testing/fat_image.hpp"
#include "platform_testing/file_bytes.hpp"
#include "platform_testing/temp_dir.hpp"
#include "platform_testing/tool_run.hpp"
#include "support/memory_card.hpp"

namespace {

using namespace flasher_core;
using platform::testing::FatImage;
using platform::testing::TempDir;

constexpr std::uint64_t MiB = 1 << 20;

// The script counts 512-byte sectors while size_kib sizes the FAT inside the partition, so the two
// must agree: 40960 sectors are 20480 KiB, and 40959 sectors round down to 20479 KiB to stay
// inside.
struct Layout {
  const char* what;
  std::string script;
  std::uint64_t start_sector;
  std::uint64_t size_kib;
};

// Named in words in the test list, not as the struct's bytes (which hold pointers).
void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.what; }

class CardWrite : public ::testing::TestWithParam<Layout> {};

TEST_P(CardWrite, CarriesTheCustomisedBootPartition) {
  const Layout& layout = GetParam();
  TempDir dir;
  const auto image_path = platform::testing::make_disk(dir, "image.img", layout.script, 24 * MiB);
  const FatImage image = platform::testing::format_fat(image_path, layout.start_sector, 16, layout.size_kib, 4);
  image.put("console=tty1 root=/dev/mmcblk0p2 rootwait\n", "::/CMDLINE.TXT", dir);

  const std::string package = "!<arch>\ndebian-binary   a package body";
  const auto deb = (dir / "velmorad.deb").string();
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before anything reads it.
  std::ofstream(deb, std::ios::binary) << package;
  provision::ProvisionConfig config;
  config.hostname = "drone-3";
  config.init_format = provision::InitFormat::FirstRun;
  config.velmorad = provision::VelmoradUpdate{
      "v0.5.0", velmorad::velmorad_download_digest({reinterpret_cast<const std::uint8_t*>(package.data()), package.size()}),
      deb};

  auto reader = device::FileReader::open(image_path);
  ASSERT_TRUE(reader) << reader.error();
  auto length = reader->length();
  ASSERT_TRUE(length);
  // The card is 8 MiB larger than the image and filled with 0xEE, so old bytes do not pass for
  // written ones.
  flasher_core::testing::MemoryCard card(32 * MiB, 0xEE);
  auto written = engine::flash_image_to_device(card, *reader, *length, true, config, [](auto, auto, auto) {});
  ASSERT_TRUE(written) << written.error();
  // The outer result tells whether the write worked, the optional inside it whether there is a
  // package outcome; both must hold before the double dereference.
  ASSERT_TRUE(*written);
  EXPECT_EQ(**written, velmorad::VelmoradOutcome::added("v0.5.0"));

  const auto card_path = (dir / "card.img").string();
  std::ofstream(card_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(card.bytes.data()), static_cast<std::streamsize>(card.bytes.size()));
  // The copy changes only the path, so the tools look for the partition at the same place on the
  // written card.
  FatImage on_card = image;
  on_card.path = card_path;
  // The expected texts are rendered from the same config, so the checks cover how the files reach
  // the card, not their wording. std::get throws if the config does not yield FirstRun files.
  const auto script = std::get<provision::FirstRunFiles>(*provision::render_first_boot_files(config));
  EXPECT_EQ(on_card.type("::/firstrun.sh").output, script.script.contents);
  // The suffix joins the line directly after rootwait; the newline that ended the original file
  // must be gone.
  EXPECT_EQ(on_card.type("::/cmdline.txt").output, "console=tty1 root=/dev/mmcblk0p2 rootwait" + script.cmdline_suffix);
  EXPECT_EQ(on_card.type("::/velmora-update/velmorad.deb").output, package);
  EXPECT_EQ(on_card.type("::/velmora-update/velmorad.deb.sha256").output, config.velmorad->sha256 + "\n");
  const auto fsck = on_card.check(dir);
  EXPECT_EQ(fsck.exit_code, 0) << fsck.output;
}

// Sector 2048 is byte 1048576, just behind the first megabyte; sector 1 is byte 512, so that
// partition begins in the block the writer holds back until last.
const Layout layouts[] = {
    {"behind the first megabyte", "label: dos\nstart=2048, size=40960, type=e\n", 2048, 20480},
    {"at sector 1", "label: dos\nstart=1, size=40959, type=6\n", 1, 20479},
};

INSTANTIATE_TEST_SUITE_P(BootPartitions, CardWrite, ::testing::ValuesIn(layouts), [](const auto& info) {
  std::string name;
  // Test names take only letters, digits and underscores: "at sector 1" becomes at_sector_1. The
  // cast is needed because std::isalnum is undefined for negative values.
  for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

}  // namespace
