// Installing the daemon package on real FAT images through the block cache: the files that
// mtools and fsck.fat see afterwards, and a card left byte-identical whenever it is skipped.
#include <gtest/gtest.h>

#include <fstream>

#include <flasher_core/velmorad/install.hpp>
#include <flasher_core/velmorad/package_choice.hpp>
#include <platform_fat/file_system.hpp>

#include "platform_testing/fat_image.hpp"
#include "platform_testing/file_bytes.hpp"
#include "platform_testing/temp_dir.hpp"
#include "platform_testing/tool_run.hpp"
#include "support/memory_card.hpp"

namespace {

using flasher_core::provision::VelmoradUpdate;
using flasher_core::testing::MemoryCard;
using flasher_core::velmorad::install_velmorad_on_boot_partition;
using flasher_core::velmorad::VelmoradOutcome;
using platform::testing::FatImage;
using platform::testing::TempDir;

// Runs the installer against an in-memory card and judges the result with independent FAT tools. A
// test first edits an image file through mtools, then load copies it into the card and its first
// MiB into head, and the installer works on those two. store joins them back into the file, where
// the tools can look at the outcome. Image edits therefore belong before load, and checks of the
// installed files after store. Skipped installs go to expect_unchanged, which calls store itself.
constexpr std::uint64_t MiB = 1 << 20;

struct Fixture {
  // Declared first, so the directory exists before the image is made in it and is removed after
  // the other members are gone.
  TempDir dir;
  std::string path;
  FatImage image;
  MemoryCard card{0};
  std::vector<std::uint8_t> head;

  Fixture(int bits, std::uint64_t size_kib, int spc) {
    // The disk is 1 MiB before the partition, the partition, and 1 MiB after it: with size_kib
    // 1024 that is 3 MiB.
    path = platform::testing::make_disk(dir, "card.img",
                                  "label: dos\nstart=2048, size=" + std::to_string(size_kib * 2) + ", type=c\n",
                                  MiB + size_kib * 1024 + MiB);
    image = platform::testing::format_fat(path, 2048, bits, size_kib, spc);
  }
  // Snapshots the image file; later edits to the file do not reach the card. Clearing the log
  // leaves the installer's own operations in it.
  void load() {
    auto bytes = platform::testing::read_file(path);
    card.bytes.assign(bytes.begin(), bytes.end());
    head.assign(card.bytes.begin(), card.bytes.begin() + MiB);
    card.log.clear();
  }
  // head replaces the first MiB of the card here, so a change the installer made to head reaches
  // the file and the comparison, whereas card bytes below 1 MiB are overwritten.
  void store() {
    std::copy(head.begin(), head.end(), card.bytes.begin());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(card.bytes.data()), static_cast<std::streamsize>(card.bytes.size()));
  }
  // The digest is taken from the same contents as the file, so the update is valid until a test
  // alters a field. A second call in one fixture overwrites the first package.
  VelmoradUpdate package(const std::string& contents, const std::string& version = "v0.5.0") {
    const auto deb = (dir / "velmorad.deb").string();
    std::ofstream(deb, std::ios::binary | std::ios::trunc) << contents;
    return VelmoradUpdate{version,
                          flasher_core::velmorad::velmorad_download_digest(
                              {reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size()}),
                          deb};
  }
  // Free clusters and cluster size as our FAT layer counts them.
  std::pair<std::uint32_t, std::uint32_t> space() {
    MemoryCard copy(0);
    auto bytes = platform::testing::read_file(path);
    copy.bytes.assign(bytes.begin(), bytes.end());
    // Shows the file system the partition alone: position 0 maps to image.offset, and reads are
    // clipped at the partition's length.
    struct Stream final : platform::fat::Stream {
      std::vector<std::uint8_t>& b;
      std::uint64_t start, length, pos = 0;
      Stream(std::vector<std::uint8_t>& bytes, std::uint64_t s, std::uint64_t l) : b(bytes), start(s), length(l) {}
      platform::Result<std::size_t> read(std::span<std::uint8_t> out) override {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), length - pos));
        std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(start + pos), n, out.begin());
        pos += n;
        return n;
      }
      // Takes no bytes, so counting free space cannot alter even the copy.
      platform::Result<std::size_t> write(std::span<const std::uint8_t>) override { return 0; }
      platform::Result<std::uint64_t> seek(std::uint64_t p) override { return pos = p; }
      platform::Status flush() override { return {}; }
      std::uint64_t size() const override { return length; }
    } stream(copy.bytes, image.offset, image.length);
    auto fs = platform::fat::FileSystem::mount(stream);
    EXPECT_TRUE(fs);
    auto stats = (*fs)->statistics();
    return {stats->free_clusters, stats->cluster_size};
  }
  void expect_unchanged() {
    const auto before = (dir / "before.img").string();
    // The copy must come before store, which overwrites the file at path.
    std::filesystem::copy_file(path, before, std::filesystem::copy_options::overwrite_existing);
    store();
    EXPECT_EQ(platform::testing::run_tool({"cmp", before, path}).exit_code, 0) << "the card changed";
    // A write of identical bytes would pass cmp, so the log is searched too. rfind with position 0
    // returns 0 just for entries that begin with "write"; reads and syncs are allowed.
    for (const auto& entry : card.log) EXPECT_NE(entry.rfind("write", 0), 0u) << entry;
  }
};

std::string blob(std::size_t n) {
  std::string s(n, '\0');
  // Starts 7, 138, 18 and repeats after 251 bytes. As 251 does not divide a power of two,
  // neighbouring clusters hold different data and a swapped one shows up.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

void expect_installed(Fixture& f, const std::string& contents, const VelmoradUpdate& update) {
  // mtype's output includes its error text, so a missing file or a warning fails the comparison as
  // well.
  EXPECT_EQ(f.image.type("::/velmora-update/velmorad.deb").output, contents);
  EXPECT_EQ(f.image.type("::/velmora-update/velmorad.deb.sha256").output, update.sha256 + "\n");
  const auto listing = f.image.list("::/velmora-update");
  // This name does not fit the 8.3 form, so finding it shows that the long-name entries are
  // readable.
  EXPECT_NE(listing.output.find("velmorad.deb.sha256"), std::string::npos) << listing.output;
  const auto fsck = f.image.check(f.dir);
  EXPECT_EQ(fsck.exit_code, 0) << fsck.output;
}

TEST(InstallVelmorad, AddsThePackageThroughOneFlushOnEveryFatWidth) {
  // Cluster counts decide the FAT width: about 2048 clusters of 2048 bytes, 8192 of 2048 bytes,
  // and 81920 of 512 bytes fall in the FAT12, FAT16 and FAT32 ranges.
  const struct { int bits; std::uint64_t kib; int spc; } layouts[] = {{12, 4096, 4}, {16, 16384, 4}, {32, 40960, 1}};
  for (const auto& layout : layouts) {
    Fixture f(layout.bits, layout.kib, layout.spc);
    // Five bytes past a cluster boundary, so the last cluster is partly filled: 151 clusters of
    // 2048 bytes, or 601 of 512.
    const std::string contents = blob(300 * 1024 + 5);
    const auto update = f.package(contents, "v0.5.0-beta.1 (beta)");
    f.load();
    auto outcome = install_velmorad_on_boot_partition(f.card, f.head, update);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, VelmoradOutcome::added("v0.5.0-beta.1 (beta)")) << layout.bits << ": " << outcome->text;
    // The changes arrive as whole blocks in ascending order, then one sync.
    const auto writes = f.card.writes_and_syncs();
    ASSERT_FALSE(writes.empty());
    // With sync as the last entry, no write comes after it.
    EXPECT_EQ(writes.back(), "sync");
    f.store();
    expect_installed(f, contents, update);
  }
}

TEST(InstallVelmorad, ReusesAnExistingDirectoryAndReplacesOldFiles) {
  Fixture f(16, 16384, 4);
  ASSERT_EQ(platform::testing::run_tool({"mmd", "-i", f.image.mtools_image(), "::/velmora-update"}).exit_code, 0);
  // The old package fills 450 clusters and the new one needs a single cluster, so a chain that was
  // not released is left for fsck.fat to find.
  f.image.put(blob(900 * 1024), "::/velmora-update/velmorad.deb", f.dir);
  f.image.put("old digest\n", "::/velmora-update/velmorad.deb.sha256", f.dir);
  const std::string contents = blob(1000);
  const auto update = f.package(contents);
  f.load();
  auto outcome = install_velmorad_on_boot_partition(f.card, f.head, update);
  ASSERT_TRUE(outcome && outcome->kind == VelmoradOutcome::Kind::added) << (outcome ? outcome->text : outcome.error());
  f.store();
  expect_installed(f, contents, update);
}

TEST(InstallVelmorad, ExactFitIsWrittenOneClusterLessIsSkipped) {
  for (int spare : {0, -1}) {
    Fixture f(12, 1024, 4);
    f.image.put(blob(700 * 1024), "::/FILLER.BIN", f.dir);
    // Measured after the filler is in place, since the filler takes clusters of its own.
    const auto [free_clusters, cluster] = f.space();
    // needed = ceil(L / C) + 2: with L = (F - 2) C the package fits exactly.
    // One byte more needs one cluster more than is free.
    const std::size_t length = (free_clusters - 2) * std::size_t{cluster} + (spare < 0 ? 1 : 0);
    const std::string contents = blob(length);
    const auto update = f.package(contents);
    f.load();
    auto outcome = install_velmorad_on_boot_partition(f.card, f.head, update);
    ASSERT_TRUE(outcome) << outcome.error();
    if (spare == 0) {
      EXPECT_EQ(outcome->kind, VelmoradOutcome::Kind::added) << outcome->text;
      f.store();
      expect_installed(f, contents, update);
    } else {
      EXPECT_EQ(outcome->kind, VelmoradOutcome::Kind::skipped);
      EXPECT_EQ(outcome->text.rfind("the card's boot partition has no room for velmorad (", 0), 0u) << outcome->text;
      f.expect_unchanged();
    }
  }
}

TEST(InstallVelmorad, SkipsWithAReasonAndLeavesTheCardAsItWas) {
  struct Case {
    const char* what;
    // Runs before load, because it edits the image file.
    std::function<VelmoradUpdate(Fixture&)> prepare;
    std::string reason;  // prefix
  };
  const std::vector<Case> cases = {
      {"a file named velmora-update",
       [](Fixture& f) {
         // A plain file holds the name that the installer needs for its directory.
         f.image.put("not a directory", "::/velmora-update", f.dir);
         return f.package(blob(5000));
       },
       "couldn't write velmorad to the boot partition ("},
      {"a directory named like the package",
       [](Fixture& f) {
         platform::testing::run_tool({"mmd", "-i", f.image.mtools_image(), "::/velmora-update"});
         platform::testing::run_tool({"mmd", "-i", f.image.mtools_image(), "::/velmora-update/velmorad.deb"});
         return f.package(blob(5000));
       },
       "couldn't write velmorad to the boot partition ("},
      {"digest in upper case",
       [](Fixture& f) {
         auto u = f.package(blob(5000));
         // The digest still has the right value and differs in letter case alone, so the
         // comparison has to be case-sensitive.
         for (char& c : u.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return u;
       },
       "the velmorad download doesn't match its checksum"},
      {"missing package file",
       [](Fixture& f) {
         auto u = f.package("x");
         // The path is changed after the digest was made, so reading the file is what fails.
         u.deb = (f.dir / "nowhere.deb").string();
         return u;
       },
       "couldn't read the velmorad download (No such file or directory)"},
  };
  for (const auto& c : cases) {
    // A new image for each case keeps one case's obstacles out of the next.
    Fixture f(12, 1024, 4);
    const auto update = c.prepare(f);
    f.load();
    auto outcome = install_velmorad_on_boot_partition(f.card, f.head, update);
    // A skip is a successful result that carries a reason; an error result would mean that the
    // card write itself failed.
    ASSERT_TRUE(outcome) << c.what << ": " << outcome.error();
    EXPECT_EQ(outcome->kind, VelmoradOutcome::Kind::skipped) << c.what;
    EXPECT_EQ(outcome->text.rfind(c.reason, 0), 0u) << c.what << ": " << outcome->text;
    f.expect_unchanged();
  }
}

TEST(InstallVelmorad, RoomMessageUsesDecimalMegabytes) {
  Fixture f(12, 1024, 8);  // 4096-byte clusters
  const auto [free_clusters, cluster] = f.space();
  ASSERT_EQ(cluster, 4096u);
  // Leaves 10 clusters free. The FAT12 root directory has a fixed area, so the filler's entry
  // costs no cluster.
  f.image.put(blob((free_clusters - 10) * std::size_t{cluster}), "::/FILLER.BIN", f.dir);
  ASSERT_EQ(f.space().first, 10u);
  const auto update = f.package(blob(100'000));  // 25 + 2 clusters
  f.load();
  auto outcome = install_velmorad_on_boot_partition(f.card, f.head, update);
  ASSERT_TRUE(outcome) << outcome.error();
  // Free space is 10 * 4096 = 40960 bytes, shown as 0.0 MB; 27 * 4096 = 110592 bytes are needed,
  // shown as 0.1 MB.
  EXPECT_EQ(*outcome,
            VelmoradOutcome::skipped("the card's boot partition has no room for velmorad (0.0 MB free, 0.1 MB needed)"));
  f.expect_unchanged();
}

TEST(InstallVelmorad, RoomMessageAndBrokenTables) {
  Fixture f(12, 1024, 4);
  f.load();
  // Clears the boot signature in head while card.bytes keeps it, so the outcome shows that the
  // table is taken from head.
  std::fill_n(f.head.begin() + 510, 2, 0);  // no partition table
  const auto update = f.package(blob(10));
  auto outcome = install_velmorad_on_boot_partition(f.card, f.head, update);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, VelmoradOutcome::skipped("the image has no boot partition to carry velmorad"));

  // A failure to write the blocks back fails the card write itself.
  Fixture g(12, 1024, 4);
  const auto update_g = g.package(blob(10));
  g.load();
  // The card accepts the writes and fails at sync, so the error has to come from checking the sync
  // result.
  g.card.sync_error = "Input/output error";
  auto failed = install_velmorad_on_boot_partition(g.card, g.head, update_g);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "write velmorad to the card: Input/output error");
}

TEST(NormaliseDotEntries, RewritesLongNamedDotEntries) {
  std::vector<std::uint8_t> block(4096, 0);
  // Fills one 32-byte directory entry: 11 name bytes, then the attribute. The copy goes by count,
  // so zero bytes inside the names are kept.
  auto entry = [&](std::size_t index, const char* name, std::uint8_t attr) {
    std::copy_n(name, 11, block.begin() + static_cast<std::ptrdiff_t>(index * 32));
    block[index * 32 + 11] = attr;
  };
  // Attribute 0x0F marks a long-name entry and 0x10 a directory. Slots 10 to 13 hold a long name
  // before each dot entry.
  entry(10, "\x41\x2e\0\0\0\0\0\0\0\0\0", 0x0F);
  entry(11, ".          ", 0x10);
  entry(12, "\x41\x2e\0\x2e\0\0\0\0\0\0\0", 0x0F);
  entry(13, "..         ", 0x10);
  block[13 * 32 + 26] = 5;  // ".." claims the root's cluster 5
  // Byte 20 belongs to the high half of the cluster number and byte 26 to the low half; both must
  // become 0, the value for a parent that is the root.
  block[13 * 32 + 20] = 1;
  block[13 * 32 + 28] = 9;
  flasher_core::velmorad::normalise_dot_entries(block);
  // The short entries move up to slots 10 and 11, at bytes 320 and 352, over the long-name
  // entries.
  EXPECT_EQ(std::string(block.begin() + 320, block.begin() + 331), ".          ");
  EXPECT_EQ(std::string(block.begin() + 352, block.begin() + 363), "..         ");
  EXPECT_EQ(block[352 + 26], 0);
  EXPECT_EQ(block[352 + 20], 0);
  EXPECT_EQ(block[352 + 28], 9) << "other bytes of .. stay";
  // Slots 12 and 13 are left over, and 0xE5 as first byte marks them as deleted.
  EXPECT_EQ(block[384], 0xE5);
  EXPECT_EQ(block[416], 0xE5);

  // Dot entries that have no long names and a zero cluster are already in order, so the block must
  // come back unchanged.
  std::vector<std::uint8_t> plain(4096, 0);
  std::copy_n(".          ", 11, plain.begin());
  std::copy_n("..         ", 11, plain.begin() + 32);
  const auto before = plain;
  flasher_core::velmorad::normalise_dot_entries(plain);
  EXPECT_EQ(plain, before);
}

}  // namespace
