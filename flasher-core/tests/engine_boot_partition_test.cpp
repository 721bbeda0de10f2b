// Finding the FAT boot partition in the image head, and customising it on real FAT images
// (checked with mtools and fsck.fat), including one that starts inside the first megabyte.
#include <gtest/gtest.h>

#include <ostream>

#include <fstream>

#include <flasher_core/engine/boot_partition.hpp>
#include <flasher_core/provision/first_boot.hpp>
#include <flasher_core/provision/side_files.hpp>

#include "platform_testing/fat_image.hpp"
#include "platform_testing/file_bytes.hpp"
#include "platform_testing/temp_dir.hpp"
#include "platform_testing/tool_run.hpp"
#include "support/memory_card.hpp"

namespace {

using flasher_core::engine::customize_boot_partition;
using flasher_core::engine::find_fat_boot_partition;
using flasher_core::engine::PartitionLocation;
using flasher_core::provision::AccessConfig;
using flasher_core::provision::InitFormat;
using flasher_core::provision::ProvisionConfig;
using flasher_core::provision::SshMode;
using flasher_core::testing::MemoryCard;
using platform::testing::FatImage;
using platform::testing::TempDir;

// Builds partitioned disk images from short scripts and checks two things: which partition the
// lookup returns for a given head, and what customising that partition leaves on the card. The
// lookup tests need only the first MiB of an image. The customising tests format a real FAT file
// system, load the image into a Card, run the code on it, put head and card back together in the
// file, and let outside tools read the result. The failure tests also check the point of failure
// by error prefix or by what was logged.
constexpr std::uint64_t MiB = 1 << 20;
// Partition type GUIDs, joined into the GPT scripts below.
const std::string basic_data = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
const std::string esp = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
const std::string linux_fs = "0FC63DAF-8483-4772-8E79-3D69ED477DE4";

std::vector<std::uint8_t> head_of(const std::string& path) {
  auto bytes = platform::testing::read_file(path, MiB);
  return {bytes.begin(), bytes.end()};
}

// The disk image lives in a temporary directory local to this call; callers keep only the head in
// memory. The default size leaves room for the largest layout, which ends at sector 540672, or 264
// MiB.
std::vector<std::uint8_t> disk_head(const std::string& script, std::uint64_t size = 600 * MiB) {
  TempDir dir;
  return head_of(platform::testing::make_disk(dir, "disk.img", script, size));
}

// Table order decides, not size or type: where basic data stands before the ESP, basic data is
// expected.
TEST(FindFatBootPartition, PicksTheFirstFatPartitionOfTheTable) {
  struct Case {
    const char* what;
    std::string script;
    PartitionLocation expected;
  };
  // Expected values are the script's sectors times 512: start 8192 and size 524288 give 4194304
  // and 268435456.
  const std::vector<Case> cases = {
      {"Linux first, FAT32 LBA second", "label: dos\nstart=2048, size=4096, type=83\nstart=8192, size=2048, type=c\n",
       {8192 * 512, 2048 * 512}},
      {"only a logical FAT partition",
       "label: dos\nstart=34, size=60, type=83\nstart=100, size=40960, type=5\n"
       "start=200, size=100, type=83\nstart=400, size=4096, type=e\n",
       {400 * 512, 4096 * 512}},
      {"FAT16 under 32 MB as entry 3",
       "label: dos\nstart=2048, size=2048, type=83\nstart=4096, size=2048, type=82\nstart=6144, size=2048, type=4\n",
       {6144 * 512, 2048 * 512}},
      {"GPT basic data before ESP",
       "label: gpt\nstart=2048, size=4096, type=" + linux_fs + "\nstart=8192, size=524288, type=" + basic_data +
           "\nstart=532480, size=8192, type=" + esp + "\n",
       {4194304, 268435456}},
      {"GPT ESP only", "label: gpt\nstart=2048, size=4096, type=" + esp + "\n", {2048 * 512, 4096 * 512}},
  };
  for (const auto& c : cases) {
    // Logical partitions must lie inside the head, so these heads are the real first MiB.
    auto found = find_fat_boot_partition(disk_head(c.script));
    ASSERT_TRUE(found) << c.what << ": " << found.error();
    EXPECT_EQ(*found, c.expected) << c.what;
  }
}

// The two tables are made to disagree. Read as MBR, the answer would be 2048 * 512 = 1048576; read
// as GPT, it is the ESP at 8192 * 512 = 4194304.
TEST(FindFatBootPartition, HybridTableIsReadAsGpt) {
  auto head = disk_head("label: gpt\nstart=2048, size=4096, type=" + linux_fs + "\nstart=8192, size=4096, type=" + esp + "\n");
  // Entry 1 becomes a FAT32 entry pointing at the Linux partition, entry 2 the protective one.
  std::copy_n(head.begin() + 446, 16, head.begin() + 462);
  // Byte 4 of an entry is its type, and bytes 8 to 11 hold the start sector with the lowest byte
  // first, so 00 08 reads as 0x0800 = 2048.
  head[446 + 4] = 0x0C;
  head[446 + 8] = 0x00;
  head[446 + 9] = 0x08;  // LBA 2048
  auto found = find_fat_boot_partition(head);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->offset, 8192u * 512);
}

TEST(FindFatBootPartition, ExplainsWhatIsMissingOrBroken) {
  auto gpt_far = disk_head("label: gpt\nstart=2048, size=4096, type=" + basic_data + "\n");
  // The GPT header starts at byte 512 and keeps the sector of its entry array at offset 72, lowest
  // byte first. 00 10 makes that 0x1000 = 4096, which is 2 MiB into the disk, while the head holds
  // 1 MiB.
  gpt_far[512 + 72] = 0x00;
  gpt_far[512 + 73] = 0x10;  // entries at LBA 4096, past the head (checksum left stale: either fails)
  struct Case {
    const char* what;
    std::vector<std::uint8_t> head;
    const char* prefix;
  };
  std::vector<std::uint8_t> no_signature = disk_head("label: dos\nstart=2048, size=2048, type=c\n");
  // Breaks the 55 AA signature that closes the first sector, leaving the partition entries intact.
  no_signature[510] = 0;
  const std::vector<Case> cases = {
      {"GPT of Linux partitions", disk_head("label: gpt\nstart=2048, size=4096, type=" + linux_fs + "\n"),
       "no FAT boot partition found in image GPT"},
      {"MBR of Linux partitions", disk_head("label: dos\nstart=2048, size=4096, type=83\n"),
       "no FAT boot partition found in image MBR"},
      {"shorter than a sector", std::vector<std::uint8_t>(300, 0), "parse MBR: "},
      {"no boot signature", no_signature, "parse MBR: "},
      {"GPT entries beyond the head", gpt_far, "parse GPT: "},
  };
  for (const auto& c : cases) {
    auto found = find_fat_boot_partition(c.head);
    ASSERT_FALSE(found) << c.what;
    // Only the beginning of the message is compared, because the wording after a parse prefix
    // belongs to the parser.
    EXPECT_EQ(found.error().rfind(c.prefix, 0), 0u) << c.what << ": " << found.error();
  }
}

TEST(CheckPartitionWithin, APartitionMustEndInsideTheCard) {
  constexpr std::uint64_t card = 8ull << 20;
  struct Case {
    PartitionLocation location;
    bool fits;
  };
  // An empty partition is accepted right at the card's end but not past it. In the last case a
  // plain sum would wrap to 1048475, which is below the card's size and would look as if it
  // fitted.
  const Case cases[] = {
      {{1 << 20, card - (1 << 20)}, true},   // ends on the card's last byte
      {{1 << 20, card - (1 << 20) + 512}, false},
      {{card, 0}, true},
      {{card + 512, 0}, false},
      {{1 << 20, UINT64_MAX - 100}, false},  // offset + length would wrap
  };
  for (const auto& c : cases) {
    const auto checked = flasher_core::engine::check_partition_within(c.location, card);
    EXPECT_EQ(checked.has_value(), c.fits) << c.location.offset << "+" << c.location.length;
    if (!checked) {
      EXPECT_NE(checked.error().find("ends beyond the image on the card (8388608 bytes)"), std::string::npos);
    }
  }
}

// The card before the write: the image file's bytes, with its first megabyte held apart as
// the writer does (the card still carries old bytes there).
struct Card {
  // The file must be at least 1 MiB long. The card's own first MiB is overwritten with 0xEE after
  // the head is taken, so code that read it from the card instead of the head would find no
  // partition table, and stray writes there would show.
  explicit Card(const std::string& path) : card(0) {
    auto all = platform::testing::read_file(path);
    card.bytes.assign(all.begin(), all.end());
    head.assign(card.bytes.begin(), card.bytes.begin() + MiB);
    std::fill_n(card.bytes.begin(), MiB, 0xEE);
  }
  // Block 0 goes on last, then everything goes back to the file for the tools.
  void finish(const std::string& path) {
    // Until this copy the card still has 0xEE in its first MiB, so the tools must not be run on
    // the file before finish.
    std::copy(head.begin(), head.end(), card.bytes.begin());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(card.bytes.data()), static_cast<std::streamsize>(card.bytes.size()));
  }
  MemoryCard card;
  std::vector<std::uint8_t> head;
};

// fight_mode and restore are set so that there are side files to write; the init format is what
// varies between the tests.
ProvisionConfig config_for(InitFormat format) {
  ProvisionConfig config;
  config.hostname = "drone-7";
  config.access = AccessConfig{SshMode::Disabled, std::nullopt, std::nullopt};
  config.fight_mode = true;
  config.restore = R"({"hostname":"drone-7","sameDrone":true})";
  config.init_format = format;
  return config;
}

// start_sector and size_kib repeat what the script says about the boot partition, because
// formatting needs them separately. They must be changed together: 8192 sectors of 512 bytes are
// 4096 KiB.
struct Layout {
  const char* what;
  std::string script;
  std::uint64_t start_sector;
  int bits;
  std::uint64_t size_kib;
  int sectors_per_cluster;
  InitFormat format;
};

// Named in words in the test list, not as the struct's bytes (which hold pointers).
void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.what; }

class CustomizeBootPartition : public ::testing::TestWithParam<Layout> {};

// Expected files come from the same render functions that the product code offers, so this test is
// about files arriving whole on the card, not about their wording.
TEST_P(CustomizeBootPartition, WritesTheFilesThatToolsRead) {
  const Layout& layout = GetParam();
  TempDir dir;
  const auto path = platform::testing::make_disk(dir, "card.img", layout.script, 48 * MiB);
  const FatImage image =
      platform::testing::format_fat(path, layout.start_sector, layout.bits, layout.size_kib, layout.sectors_per_cluster);
  // The CRLF ending is deliberate input: the first-run case expects the suffix directly after
  // "rootwait" with the line ending gone, the cloud-init case expects the line untouched.
  const std::string cmdline = "console=serial0,115200 root=PARTUUID=abcd-02 rootwait\r\n";
  // Stored in upper case and looked up later as cmdline.txt, since FAT names ignore case.
  image.put(cmdline, "::/CMDLINE.TXT", dir);
  std::string shipped;
  // Gives the image a user-data file of its own, which the first-run format has to leave alone.
  for (int i = 0; i < 100; ++i) shipped += "#cloud-config shipped with the image, line " + std::to_string(i) + "\n";
  image.put(shipped, "::/user-data", dir);

  const ProvisionConfig config = config_for(layout.format);
  Card card(path);
  auto done = customize_boot_partition(card.card, card.head, config);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(card.card.writes_and_syncs().back(), "sync");
  // Together with the check above, this says that there is a single sync and that nothing is
  // written after it.
  EXPECT_EQ(std::count(card.card.log.begin(), card.card.log.end(), "sync"), 1);
  // Sector 2048 is exactly 1 MiB, so layouts starting there are checked. Those starting at sectors
  // 1 and 400 lie partly in the head and are left out of this check.
  if (layout.start_sector * 512 >= MiB) {
    EXPECT_TRUE(std::all_of(card.card.bytes.begin(), card.card.bytes.begin() + MiB, [](auto b) { return b == 0xEE; }));
  }
  card.finish(path);

  auto files = flasher_core::provision::render_first_boot_files(config);
  ASSERT_TRUE(files);
  std::vector<flasher_core::provision::BootFile> expected = flasher_core::provision::provisioning_side_files(config);
  ASSERT_FALSE(expected.empty());
  std::string expected_cmdline = cmdline;
  // The first-run format adds a script and extends the command line; the other adds its files and
  // leaves the command line as it was.
  if (const auto* first_run = std::get_if<flasher_core::provision::FirstRunFiles>(&*files)) {
    expected.push_back(first_run->script);
    expected_cmdline = "console=serial0,115200 root=PARTUUID=abcd-02 rootwait" + first_run->cmdline_suffix;
    EXPECT_EQ(image.type("::/user-data").output, shipped);
  } else {
    const auto& cloud = std::get<flasher_core::provision::CloudInitFiles>(*files).files;
    expected.insert(expected.end(), cloud.begin(), cloud.end());
  }
  for (const auto& file : expected) {
    EXPECT_EQ(image.type("::/" + file.name).output, file.contents) << file.name;
  }
  EXPECT_EQ(image.type("::/cmdline.txt").output, expected_cmdline);
  const auto listing = image.list();
  for (const auto& file : expected) EXPECT_NE(listing.output.find(file.name), std::string::npos) << file.name;
  // Reading the files back does not show a damaged allocation table, so the file system is checked
  // as a whole too.
  const auto fsck = image.check(dir);
  EXPECT_EQ(fsck.exit_code, 0) << fsck.output;
}

// Covers FAT12, FAT16 and FAT32, both table kinds and both init formats. The partition at sector 1
// has 40959 sectors, or 20479.5 KiB, so its size is rounded down to 20479.
const Layout layouts[] = {
    {"FAT12 primary, first-run", "label: dos\nstart=2048, size=8192, type=1\nstart=10240, type=83\n", 2048, 12, 4096, 4,
     InitFormat::FirstRun},
    // The chain of logical partitions must lie inside the head; here the partition does too.
    {"FAT16 logical, cloud-init",
     "label: dos\nstart=34, size=60, type=83\nstart=100, type=5\nstart=400, size=40960, type=e\n", 400, 16,
     20480, 4, InitFormat::CloudInit},
    {"FAT32 on GPT basic data, first-run",
     "label: gpt\nstart=2048, size=75776, type=" + basic_data + "\nstart=77824, size=4096, type=" + linux_fs + "\n",
     2048, 32, 37888, 1, InitFormat::FirstRun},
    {"FAT32 ESP, cloud-init", "label: gpt\nstart=2048, size=75776, type=" + esp + "\n", 2048, 32, 37888, 1,
     InitFormat::CloudInit},
    // The boot partition begins at sector 1, inside the first megabyte the writer holds back.
    {"FAT16 at sector 1, first-run", "label: dos\nstart=1, size=40959, type=6\n", 1, 16, 20479, 4,
     InitFormat::FirstRun},
};

// Test names may hold only letters, digits and underscores, so "FAT12 primary, first-run" becomes
// "FAT12_primary__first_run". Two layouts must not become equal after this replacement.
INSTANTIATE_TEST_SUITE_P(Layouts, CustomizeBootPartition, ::testing::ValuesIn(layouts), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

// The head has no table that could be parsed, so success together with an empty log shows that the
// call returned before looking for a partition.
TEST(CustomizeBootPartitionFailures, NothingToWriteLooksAtNothing) {
  MemoryCard card(2 * MiB);
  std::vector<std::uint8_t> head(100, 0);  // no partition table at all
  ProvisionConfig config;
  config.init_format = InitFormat::CloudInit;
  ASSERT_TRUE(customize_boot_partition(card, head, config));
  EXPECT_TRUE(card.log.empty());
}

TEST(CustomizeBootPartitionFailures, UnreadableCmdlineIsAnErrorNotAnEmptyFile) {
  TempDir dir;
  const auto path = platform::testing::make_disk(dir, "card.img", "label: dos\nstart=2048, size=8192, type=c\n", 8 * MiB);
  const FatImage image = platform::testing::format_fat(path, 2048, 12, 4096, 4);
  // A directory by that name makes the file exist but be unreadable as a file, which must not be
  // taken for a missing or empty command line.
  ASSERT_EQ(platform::testing::run_tool({"mmd", "-i", image.mtools_image(), "::/cmdline.txt"}).exit_code, 0);
  Card card(path);
  auto done = customize_boot_partition(card.card, card.head, config_for(InitFormat::FirstRun));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().rfind("read cmdline.txt: ", 0), 0u) << done.error();
  // The call stops before its sync, and the check below confirms that the file system is still
  // consistent.
  EXPECT_EQ(std::count(card.card.log.begin(), card.card.log.end(), "sync"), 0);
  card.finish(path);
  EXPECT_EQ(image.check(dir).exit_code, 0);
}

// The partition holds 4 MiB, so the 5 MiB restore file cannot fit. The command line, the script
// and the fight-mode file are written before it and must still be readable, although no sync was
// logged.
TEST(CustomizeBootPartitionFailures, FailedSideFileKeepsEarlierFilesAndSkipsTheSync) {
  TempDir dir;
  const auto path = platform::testing::make_disk(dir, "card.img", "label: dos\nstart=2048, size=8192, type=c\n", 8 * MiB);
  const FatImage image = platform::testing::format_fat(path, 2048, 12, 4096, 4);
  image.put("root=/dev/mmcblk0p2\n", "::/CMDLINE.TXT", dir);
  ProvisionConfig config = config_for(InitFormat::FirstRun);
  config.restore = std::string(5 * MiB, 'x');  // larger than the partition
  Card card(path);
  auto done = customize_boot_partition(card.card, card.head, config);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().rfind("write velmora-restore.json: ", 0), 0u) << done.error();
  EXPECT_EQ(std::count(card.card.log.begin(), card.card.log.end(), "sync"), 0);
  card.finish(path);
  EXPECT_NE(image.type("::/cmdline.txt").output.find("systemd.run=/boot/firstrun.sh"), std::string::npos);
  EXPECT_EQ(image.type("::/firstrun.sh").exit_code, 0);
  EXPECT_EQ(image.type("::/velmora-fight-mode").exit_code, 0);
  // Even with the oversized file broken off, the file system has to pass the check.
  const auto fsck = image.check(dir);
  EXPECT_EQ(fsck.exit_code, 0) << fsck.output;
}

// The table names a FAT type but the partition was not formatted, so the lookup succeeds and the
// mount is what fails.
TEST(CustomizeBootPartitionFailures, NotAFatPartition) {
  TempDir dir;
  const auto path = platform::testing::make_disk(dir, "card.img", "label: dos\nstart=2048, size=8192, type=c\n", 8 * MiB);
  Card card(path);
  auto done = customize_boot_partition(card.card, card.head, config_for(InitFormat::CloudInit));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().rfind("open FAT filesystem: ", 0), 0u) << done.error();
}

}  // namespace
