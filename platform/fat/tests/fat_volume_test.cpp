// Our FAT12/16/32 writes checked by mtools and fsck.fat on volumes made by mkfs.fat.
#include <gtest/gtest.h>

#include <ostream>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <random>

#include "platform_fat/file_system.hpp"
#include "platform_testing/fat_image.hpp"
#include "platform_testing/file_bytes.hpp"
#include "support/file_stream.hpp"

namespace {

using platform::fat::Directory;
using platform::fat::FileSystem;
using platform::testing::FatImage;
using test_support::FileStream;
using platform::testing::TempDir;

// Runs the file system on images made by outside tools and lets those tools judge what it wrote. A
// test builds an image in a temporary directory and mounts it through a FileStream confined to the
// volume's offset and length. The tests that write close the volume before fsck looks at the
// image. The damage tests mount once to learn where things lie, patch bytes straight into the
// image file, then mount again and check where the fault shows and with which message.
struct Layout {
  int bits;
  std::uint64_t size_kib;
  int sectors_per_cluster;
  platform::fat::FatType type;
};

// Each size and cluster pair lands in its type's range of cluster counts. Before the FATs take
// their share, 4096 KiB in 2 KiB clusters gives 2048 (below 4085), 16384 KiB gives 8192 (below
// 65525), and 40960 KiB in 512-byte clusters gives 81920.
const Layout layouts[] = {
    {12, 4096, 4, platform::fat::FatType::fat12},
    {16, 16384, 4, platform::fat::FatType::fat16},
    {32, 40960, 1, platform::fat::FatType::fat32},
};

// Named in words in the test list, not as the struct's bytes.
void PrintTo(const Layout& layout, std::ostream* os) {
  *os << "FAT" << layout.bits << ", " << layout.size_kib << " KiB, clusters of " << layout.sectors_per_cluster
      << (layout.sectors_per_cluster == 1 ? " sector" : " sectors");
}

// The same seed gives the same bytes on every run, so a failure can be repeated.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The span borrows the string's memory, so the string has to outlive its use.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The time is built from local fields because FAT stamps are local time, so the listing shows
// 2024-05-06 in any time zone. Months count from 0, and tm_isdst = -1 leaves daylight saving to
// mktime.
platform::fat::Options fixed_clock() {
  platform::fat::Options options;
  options.clock = [] {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 4;
    t.tm_mday = 6;
    t.tm_hour = 12;
    t.tm_min = 34;
    t.tm_sec = 56;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
  };
  return options;
}

// A failed ASSERT leaves this helper only; the calling test records the failure and goes on.
void write_file(Directory& dir, const std::string& name, const std::string& contents) {
  auto file = dir.create_file(name);
  ASSERT_TRUE(file) << name << ": " << file.error();
  // create_file also opens a file that is already there, as the rewrites of user-data and the big
  // file rely on. Without the cut, a shorter text would keep the old tail.
  ASSERT_TRUE(file->truncate(0));
  auto written = file->write_all(bytes(contents));
  ASSERT_TRUE(written) << name << ": " << written.error();
  auto closed = file->close();
  ASSERT_TRUE(closed) << name << ": " << closed.error();
}

// Uses EXPECT with an early return, because ASSERT cannot be used in a function that returns a
// value. The result is tested twice: once for an error, once for whether a file was found.
std::string read_file(Directory& dir, const std::string& name) {
  auto file = dir.open_file(name);
  EXPECT_TRUE(file && *file) << name;
  if (!file || !*file) return {};
  std::string out((*file)->size(), '\0');
  std::span<std::uint8_t> buffer(reinterpret_cast<std::uint8_t*>(out.data()), out.size());
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = (*file)->read(buffer.subspan(done));
    EXPECT_TRUE(n && *n > 0);
    // A read of 0 bytes would otherwise keep the loop going for good.
    if (!n || *n == 0) break;
    done += *n;
  }
  return out;
}

// The output is searched as well as the exit code, so a complaint that fsck does not count as an
// error still fails the test.
void expect_clean(const FatImage& image, const TempDir& dir) {
  const auto fsck = image.check(dir);
  EXPECT_EQ(fsck.exit_code, 0) << fsck.output;
  for (const char* complaint : {"wrong", "Free cluster", "invalid", "bad", "Dirty", "lost"}) {
    EXPECT_EQ(fsck.output.find(complaint), std::string::npos) << fsck.output;
  }
}

// Carries just the layout for the TEST_P below. The plain TESTs share its name as their suite name
// but do not use the class.
class FatVolume : public ::testing::TestWithParam<Layout> {};

TEST_P(FatVolume, WritesFilesThatMtoolsAndFsckAccept) {
  const Layout layout = GetParam();
  TempDir dir;
  const FatImage image = platform::testing::make_fat_image(dir, layout.bits, layout.size_kib, layout.sectors_per_cluster);
  const std::string cmdline = "console=serial0,115200 root=PARTUUID=1234-02 rootwait\n";
  std::string old_user_data;
  for (int i = 0; i < 200; ++i) old_user_data += "old user data line that the new file must replace\n";
  image.put(cmdline, "::/CMDLINE.TXT", dir);
  image.put(old_user_data, "::/user-data", dir);

  const std::string user_data = "#cloud-config\nhostname: drone-7\n";
  // The odd 17 bytes push the file into one more, almost empty cluster: 204817 bytes take 101
  // clusters of 2048 or 401 of 512.
  const std::string big = random_bytes(200 * 1024 + 17, 7);
  std::vector<std::string> package_names;
  for (int i = 0; i < 30; ++i) package_names.push_back("package-file-number-" + std::to_string(i) + ".txt");

  {
    FileStream stream(image.path, image.offset, image.length);
    auto fs = FileSystem::mount(stream, fixed_clock());
    ASSERT_TRUE(fs) << fs.error();
    EXPECT_EQ((*fs)->type(), layout.type);
    Directory root = (*fs)->root();
    // Looked up without regard to case, through the short name mcopy wrote.
    EXPECT_EQ(read_file(root, "cmdline.txt"), cmdline);
    EXPECT_EQ(read_file(root, "User-Data"), old_user_data);

    auto before = (*fs)->statistics();
    ASSERT_TRUE(before);
    write_file(root, "user-data", user_data);
    write_file(root, "firstrun.sh", "#!/bin/bash\n");
    write_file(root, "meta-data", "");
    write_file(root, "velmora-big.bin", big);
    auto sub = root.create_directory("velmora-update");
    ASSERT_TRUE(sub) << sub.error();
    for (std::size_t i = 0; i < package_names.size(); ++i) write_file(*sub, package_names[i], std::to_string(i) + "\n");
    // Reopening an existing directory gives the same one.
    auto again = root.create_directory("VELMORA-UPDATE");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->first_cluster(), sub->first_cluster());

    auto after = (*fs)->statistics();
    ASSERT_TRUE(after);
    const std::uint32_t cs = after->cluster_size;
    const auto clusters = [cs](std::size_t n) { return static_cast<std::uint32_t>((n + cs - 1) / cs); };
    // Replacing user-data gives back its old 10000 bytes (5 clusters of 2048, 20 of 512), and the
    // empty meta-data takes none. A package name of 25 or 26 characters needs two long-name
    // entries of 13 and one short entry, so 30 files make 90 entries of 32 bytes. The directory's
    // own "." and ".." add 64 bytes, which changes the cluster count for neither cluster size used
    // here.
    const std::uint32_t used = clusters(big.size()) + clusters(user_data.size()) - clusters(old_user_data.size()) +
                               1 /* firstrun.sh */ + 30 /* packages */ + clusters(90 * 32) /* directory */;
    EXPECT_EQ(before->free_clusters - after->free_clusters, used);
    // The tools below read the image file itself, so the volume is closed and the stream gone
    // before they run.
    auto closed = (*fs)->close();
    ASSERT_TRUE(closed) << closed.error();
  }

  EXPECT_EQ(image.type("::/user-data").output, user_data);
  EXPECT_EQ(image.type("::/CMDLINE.TXT").output, cmdline);
  EXPECT_EQ(image.type("::/velmora-big.bin").output, big);
  EXPECT_EQ(image.type("::/velmora-update/package-file-number-29.txt").output, "29\n");
  const auto listing = image.list();
  for (const char* name : {"user-data", "firstrun.sh", "meta-data", "velmora-big.bin", "velmora-update"}) {
    EXPECT_NE(listing.output.find(name), std::string::npos) << name << "\n" << listing.output;
  }
  EXPECT_NE(listing.output.find("2024-05-06"), std::string::npos) << listing.output;
  const auto sub_listing = image.list("::/velmora-update");
  for (const auto& name : package_names) EXPECT_NE(sub_listing.output.find(name), std::string::npos) << name;
  expect_clean(image, dir);

  // Second mount: shrink the big file and make sure its clusters come back.
  {
    FileStream stream(image.path, image.offset, image.length);
    auto fs = FileSystem::mount(stream);
    ASSERT_TRUE(fs) << fs.error();
    Directory root = (*fs)->root();
    auto before = (*fs)->statistics();
    write_file(root, "VELMORA-BIG.BIN", "short now");
    auto after = (*fs)->statistics();
    const std::uint32_t cs = after->cluster_size;
    // The nine new bytes still need one cluster, so all but one of the old ones return: 100 of
    // 101, or 400 of 401. The operands are swapped against the first mount because the free count
    // now grows.
    EXPECT_EQ(after->free_clusters - before->free_clusters, (big.size() + cs - 1) / cs - 1);
    ASSERT_TRUE((*fs)->close());
  }
  EXPECT_EQ(image.type("::/velmora-big.bin").output, "short now");
  expect_clean(image, dir);
}

// Names the cases FAT12, FAT16 and FAT32. The names have to differ, so a second layout with the
// same width would need more than its bits here.
INSTANTIATE_TEST_SUITE_P(AllWidths, FatVolume, ::testing::ValuesIn(layouts),
                         [](const auto& info) { return "FAT" + std::to_string(info.param.bits); });

TEST(FatVolume, FixedRootDirectoryFullIsAnError) {
  TempDir dir;
  const FatImage image = platform::testing::make_fat_image(dir, 12, 1024, 4);
  FileStream stream(image.path, image.offset, image.length);
  auto fs = FileSystem::mount(stream);
  ASSERT_TRUE(fs) << fs.error();
  Directory root = (*fs)->root();
  std::string failure;
  // 600 has to stay above the number of entries the fixed root can hold, or the loop ends with
  // `failure` empty and the check below fails.
  for (int i = 0; i < 600 && failure.empty(); ++i) {
    auto file = root.create_file("f" + std::to_string(i));
    if (!file) failure = file.error();
  }
  EXPECT_EQ(failure, "the root directory is full");
  ASSERT_TRUE((*fs)->close());
  expect_clean(image, dir);
}

// Overwrites bytes in the image file without going through the file system. `at` counts from the
// start of the file, so callers add the volume's own offset.
void patch(const std::string& path, std::uint64_t at, const std::vector<std::uint8_t>& data) {
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), static_cast<off_t>(at)), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

// Finds the first FAT from the reserved sector count in bytes 14 and 15 of the boot sector, as a
// position in the image file. It takes sectors of 512 bytes: 32 reserved sectors put the FAT 16384
// bytes into the volume.
std::uint64_t fat_offset(const FatImage& image) {
  const auto head = platform::testing::read_file(image.path, image.offset + 512);
  return image.offset + (head[image.offset + 14] | (head[image.offset + 15] << 8)) * 512ull;
}

struct DamageSeen {
  bool at_mount = false;
  std::string error;  // of the mount, else of opening DATA.BIN (empty when that worked)
};

// Where a damaged volume's fault shows: at mount, or when DATA.BIN is opened.
DamageSeen open_damaged(FileStream& stream) {
  auto fs = FileSystem::mount(stream);
  if (!fs) return {true, fs.error()};
  auto file = (*fs)->root().open_file("DATA.BIN");
  // A lookup that finds no file is no error here, so the text stays empty and the callers' search
  // for a message fails.
  return {false, file ? std::string() : file.error()};
}

TEST(FatVolume, CorruptVolumesFailQuickly) {
  struct Case {
    const char* what;
    int bits;
    std::uint64_t size_kib;
    // Gets the first cluster of DATA.BIN, found before the damage; the cases that harm the root or
    // the boot sector ignore it.
    std::function<void(const FatImage&, std::uint32_t first_cluster)> damage;
    bool fails_at_mount;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"FAT16 chain loop", 16, 16384,
       [](const FatImage& image, std::uint32_t first) {
         // The file's second cluster links back to its first.
         patch(image.path, fat_offset(image) + (first + 1) * 2ull,
               {static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(first >> 8)});
       },
       false, "loops"},
      {"FAT12 chain into a free cluster", 12, 4096,
       [](const FatImage& image, std::uint32_t first) {
         // The first cluster's 12-bit entry now points at a free cluster further on.
         const std::uint64_t at = fat_offset(image) + first * 3ull / 2;
         const auto head = platform::testing::read_file(image.path, at + 2);
         // DATA.BIN has 10000 bytes, five clusters of 2048, and is the one file on the volume, so
         // 50 clusters on lies well past its end.
         const std::uint32_t value = first + 50;
         std::vector<std::uint8_t> pair = {head[at], head[at + 1]};
         // Two FAT12 entries share three bytes, and the neighbour's four bits must survive. An
         // even entry has its low eight bits in the first byte, an odd one its low four bits in
         // the first byte's upper half. For first = 3 the value 53 (0x035) puts 5 in that upper
         // half and 0x03 in the second byte.
         if (first % 2 == 0) {
           pair[0] = static_cast<std::uint8_t>(value);
           pair[1] = static_cast<std::uint8_t>((pair[1] & 0xF0) | (value >> 8));
         } else {
           pair[0] = static_cast<std::uint8_t>((pair[0] & 0x0F) | ((value & 0xF) << 4));
           pair[1] = static_cast<std::uint8_t>(value >> 4);
         }
         patch(image.path, at, pair);
       },
       false, "free cluster"},
      {"FAT32 root loop", 32, 40960,
       [](const FatImage& image, std::uint32_t) {
         // The root directory starts at cluster 2 on these images, and its entry is made to point
         // to itself.
         const std::uint64_t root = 2;
         patch(image.path, fat_offset(image) + root * 4, {2, 0, 0, 0});
       },
       true, "loops"},
      {"boot signature", 16, 16384,
       [](const FatImage& image, std::uint32_t) { patch(image.path, image.offset + 510, {0, 0}); },
       true, "boot signature"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const FatImage image = platform::testing::make_fat_image(dir, c.bits, c.size_kib, c.bits == 32 ? 1 : 4);
    // More than one cluster long at either cluster size, so the loop case has a second cluster to
    // link back.
    image.put(random_bytes(10000, 1), "::/DATA.BIN", dir);
    std::uint32_t first = 0;
    {
      FileStream stream(image.path, image.offset, image.length);
      auto fs = FileSystem::mount(stream);
      ASSERT_TRUE(fs) << fs.error();
      auto info = (*fs)->root().find("data.bin");
      ASSERT_TRUE(info && *info);
      // Copied out so that this mount and its stream can end before the image is patched; the
      // damaged volume is then read by a fresh mount.
      first = (*info)->first_cluster;
    }
    c.damage(image, first);
    const auto started = std::chrono::steady_clock::now();
    FileStream stream(image.path, image.offset, image.length);
    const DamageSeen seen = open_damaged(stream);
    EXPECT_EQ(seen.at_mount, c.fails_at_mount) << c.what;
    EXPECT_NE(seen.error.find(c.message), std::string::npos) << c.what << ": " << seen.error;
    // The limit covers mount and open together and catches a walk that goes round a loop for long
    // before it gives up.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << c.what;
  }
}

TEST(FatVolume, RefusesAVolumeLargerThanItsPartition) {
  TempDir dir;
  const FatImage image = platform::testing::make_fat_image(dir, 16, 16384, 4);
  // Hides the last 4096 bytes from the stream, so the boot sector promises more than the partition
  // holds.
  FileStream stream(image.path, image.offset, image.length - 4096);
  auto fs = FileSystem::mount(stream);
  ASSERT_FALSE(fs);
  EXPECT_NE(fs.error().find("larger than its partition"), std::string::npos) << fs.error();
}

TEST(FatVolume, NamesThatFatCannotHoldAreRefusedAndLeaveNoTrace) {
  TempDir dir;
  const FatImage image = platform::testing::make_fat_image(dir, 16, 16384, 4);
  FileStream stream(image.path, image.offset, image.length);
  auto fs = FileSystem::mount(stream);
  ASSERT_TRUE(fs);
  Directory root = (*fs)->root();
  // Between them these meet each refusal in long_name_units: empty and dot names, forbidden and
  // control characters, a trailing dot, 256 units against a limit of 255, and bytes that are not
  // UTF-8.
  const std::vector<std::string> bad_names = {"", ".", "..", "a/b", "what?", "trailing.", "tab\there",
                                              std::string(256, 'x'), "\xff\xfe"};
  for (const auto& bad : bad_names) {
    auto file = root.create_file(bad);
    EXPECT_FALSE(file) << bad;
  }
  auto listed = root.list();
  ASSERT_TRUE(listed);
  // A refused name must not leave an entry behind, not even one without a file.
  EXPECT_TRUE(listed->empty());
  ASSERT_TRUE((*fs)->close());
  expect_clean(image, dir);
}

}  // namespace

// A chain that runs through the whole FAT without looping: the walk ends at the caller's own
// limit (a directory's 2 MiB, a file's size), not after visiting every cluster of the volume.
TEST(FatVolume, ChainWalksStopAtTheCallersLimit) {
  struct Case {
    const char* what;
    bool root;  // relink the root directory, else the file
    const char* message;
  };
  const Case cases[] = {
      {"root directory", true, "a directory is longer than FAT allows"},
      {"file", false, "the cluster chain of \"DATA.BIN\" is longer than the file"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // 256 MiB in 512-byte clusters: a FAT of 2 MiB, sixteen times what the limits need.
    const FatImage image = platform::testing::make_fat_image(dir, 32, 256 * 1024, 1);
    image.put(random_bytes(10000, 1), "::/DATA.BIN", dir);
    // Stands for the root directory's first cluster; the file case replaces it below.
    std::uint32_t first = 2;
    std::uint32_t clusters = 0;
    {
      FileStream stream(image.path, image.offset, image.length);
      auto fs = FileSystem::mount(stream);
      ASSERT_TRUE(fs) << fs.error();
      auto stats = (*fs)->statistics();
      ASSERT_TRUE(stats);
      clusters = stats->total_clusters;
      if (!c.root) first = (*(*fs)->root().find("data.bin"))->first_cluster;
    }
    // Every cluster from `first` on links to the next one; the last ends the chain.
    std::vector<std::uint8_t> links;
    for (std::uint32_t n = first; n < clusters + 1; ++n) {
      // The chain ends at the cluster numbered `clusters`, whose entry gets the end mark
      // 0x0FFFFFFF. Entries are four bytes, low byte first.
      const std::uint32_t next = n + 1 < clusters + 1 ? n + 1 : 0x0FFFFFFF;
      for (int b = 0; b < 4; ++b) links.push_back(static_cast<std::uint8_t>(next >> (8 * b)));
    }
    patch(image.path, fat_offset(image) + first * 4ull, links);

    // A new stream keeps the reads of the first mount out of the count checked below.
    FileStream stream(image.path, image.offset, image.length);
    const DamageSeen seen = open_damaged(stream);
    EXPECT_EQ(seen.at_mount, c.root) << c.what;
    EXPECT_NE(seen.error.find(c.message), std::string::npos) << c.what << ": " << seen.error;
    // The walk reads at most the FAT window that holds the limit's clusters, not the 2 MiB FAT.
    EXPECT_LT(stream.bytes_read, 512u * 1024) << c.what;
  }
}
