// MBR and GPT readers against tables made by sfdisk, and against tables corrupted on purpose.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "crc32.hpp"
#include "platform_partition/gpt.hpp"
#include "platform_partition/mbr.hpp"
#include "platform_testing/file_bytes.hpp"
#include "platform_testing/temp_dir.hpp"
#include "platform_testing/tool_run.hpp"

namespace {

using platform::partition::Guid;
using platform::partition::read_gpt;
using platform::partition::read_mbr;
using platform::testing::run_tool;

// Runs the two table readers on disk heads that the sfdisk tool writes, so expected values come
// from an independent implementation. The failure tests start from one good head, damage a fresh
// copy for each case and look for a fragment of the error message, which shows that the intended
// check refused it. GPT edits usually need their checksums redone afterwards, because the readers
// would otherwise stop at the checksum and never reach the rule under test.
constexpr const char* basic_data = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
constexpr const char* esp = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
constexpr const char* linux_fs = "0FC63DAF-8483-4772-8E79-3D69ED477DE4";

// Feeds the script to sfdisk on an empty image file and returns at most the first 1 MiB, which is
// 2048 sectors. The bytes are copied into a vector, so they do not depend on the temporary
// directory. The checks here do not stop the test; a failed tool run shows up as a failure and the
// test goes on.
std::vector<std::uint8_t> sfdisk_head(const std::string& script, const std::string& size = "64M") {
  platform::testing::TempDir dir;
  const auto image = (dir / "disk.img").string();
  EXPECT_EQ(run_tool({"truncate", "-s", size, image}).exit_code, 0);
  const auto run = run_tool({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", image}, script);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  auto bytes = platform::testing::read_file(image, 1024 * 1024);
  return {bytes.begin(), bytes.end()};
}

// Stores the lowest byte first whatever the host's byte order; the caller must make sure that four
// bytes exist at the offset.
void put_le32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
// The low half goes first, as little-endian order requires.
void put_le64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  put_le32(b, at, static_cast<std::uint32_t>(v));
  put_le32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}

// After editing the GPT, make its checksums right again so that only the edit is wrong.
void reseal_gpt(std::vector<std::uint8_t>& b, bool entries_too = true) {
  const std::size_t h = 512;
  // The array comes first because its checksum is stored inside the header, which the header
  // checksum covers in turn. Pass false when the edited header no longer points at a readable
  // array, since the span below is built without a bounds check.
  if (entries_too) {
    const std::uint64_t entries_lba = b[h + 72] | (std::uint64_t{b[h + 73]} << 8);
    const std::uint32_t count = b[h + 80] | (b[h + 81] << 8) | (b[h + 82] << 16);
    const std::uint32_t size = b[h + 84] | (b[h + 85] << 8);
    std::span<const std::uint8_t> entries(b.data() + entries_lba * 512, std::size_t{count} * size);
    put_le32(b, h + 88, platform::partition::crc32(entries));
  }
  // The field must be zero while the header is summed, just as the reader clears it in its copy.
  put_le32(b, h + 16, 0);
  const std::uint32_t header_size = b[h + 12] | (b[h + 13] << 8);
  put_le32(b, h + 16, platform::partition::crc32({b.data() + h, header_size}));
}

TEST(Mbr, ReadsPrimaryAndChainedLogicalPartitions) {
  const auto head = sfdisk_head(
      "label: dos\n"
      "start=34, size=100, type=83\n"
      "start=200, size=1800, type=5\n"
      "start=300, size=100, type=c\n"
      "start=500, size=200, type=e\n"
      "start=800, size=1000, type=83\n");
  auto mbr = read_mbr(head);
  ASSERT_TRUE(mbr) << mbr.error();
  EXPECT_EQ(mbr->primary[0].type, 0x83);
  EXPECT_EQ(mbr->primary[0].first_lba, 34u);
  EXPECT_EQ(mbr->primary[0].sector_count, 100u);
  EXPECT_EQ(mbr->primary[1].type, 0x05);
  EXPECT_EQ(mbr->primary[2].type, 0);
  ASSERT_EQ(mbr->logical.size(), 3u);
  // Type, start and length for each logical partition. The starts are disk sectors as in the
  // script, so they hold only if each relative start was added to its own boot record.
  const std::uint32_t expected[3][3] = {{0x0C, 300, 100}, {0x0E, 500, 200}, {0x83, 800, 1000}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(mbr->logical[i].type, expected[i][0]) << i;
    EXPECT_EQ(mbr->logical[i].first_lba, expected[i][1]) << i;
    EXPECT_EQ(mbr->logical[i].sector_count, expected[i][2]) << i;
  }
}

TEST(Mbr, RejectsBrokenTablesQuickly) {
  const auto good = sfdisk_head(
      "label: dos\n"
      "start=100, size=1900, type=5\n"
      "start=200, size=100, type=c\n"
      "start=400, size=100, type=83\n");
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    const char* message;
  };
  // Each message names the check that must refuse the table. For the record beyond the head, the
  // extended partition is moved to sector 1500 while the bytes end after sector 1499.
  const std::vector<Case> cases = {
      {"no signature", [](auto& b) { b[511] = 0; }, "no boot signature"},
      {"shorter than a sector", [](auto& b) { b.resize(300); }, "shorter than one sector"},
      // The second EBR's link points back at the first one (relative offset 0 is "none",
      // so point the first EBR at itself through the second).
      {"EBR loop",
       [](auto& b) {
         const std::size_t second = 100 * 512;  // first EBR
         // The start field of slot 1 in the first record holds the distance to the next one; its
         // low 16 bits are enough for a disk this small.
         const std::uint32_t next_rel = b[second + 446 + 16 + 8] | (b[second + 446 + 16 + 9] << 8);
         // Links count from the start of the extended partition, here sector 100.
         const std::size_t next = (100 + next_rel) * std::size_t{512};
         // The last record carries no link, so the type must be set too; otherwise the reader
         // would end the chain before looking at the start field.
         b[next + 446 + 16 + 4] = 0x05;
         put_le32(b, next + 446 + 16 + 8, next_rel);  // links to itself
       },
       "loops"},
      {"EBR beyond the head",
       [](auto& b) { put_le32(b, 446 + 8, 1500); b.resize(1500 * 512); },
       "beyond"},
      {"EBR without signature", [](auto& b) { b[100 * 512 + 510] = 0; }, "extended boot record"},
  };
  for (const auto& c : cases) {
    auto bytes = good;
    c.damage(bytes);
    const auto started = std::chrono::steady_clock::now();
    auto mbr = read_mbr(bytes);
    // A reader caught in a cycle for a while would exceed this limit even if it failed in the end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << c.what;
    ASSERT_FALSE(mbr) << c.what;
    EXPECT_NE(mbr.error().find(c.message), std::string::npos) << c.what << ": " << mbr.error();
  }
}

TEST(Gpt, ReadsEntriesInTableOrderWithTypeGuids) {
  const auto head = sfdisk_head(std::string("label: gpt\n") +
                                "start=2048, size=4096, type=" + linux_fs + ", name=\"root fs\"\n" +
                                "start=8192, size=524288, type=" + basic_data + "\n" +
                                "start=532480, size=8192, type=" + esp + "\n",
                                "300M");
  auto mbr = read_mbr(head);
  ASSERT_TRUE(mbr) << mbr.error();
  // A GPT disk also carries a protective MBR, so the MBR reader must accept the same head.
  EXPECT_EQ(mbr->primary[0].type, 0xEE);
  auto gpt = read_gpt(head);
  ASSERT_TRUE(gpt) << gpt.error();
  ASSERT_EQ(gpt->entries.size(), 3u);
  EXPECT_EQ(gpt->entries[0].type.to_string(), linux_fs);
  EXPECT_EQ(gpt->entries[0].name, "root fs");
  EXPECT_EQ(gpt->entries[1].type, *Guid::parse(basic_data));
  EXPECT_EQ(gpt->entries[1].first_lba, 8192u);
  // The end is inclusive: 8192 + 524288 - 1 = 532479.
  EXPECT_EQ(gpt->entries[1].last_lba, 532479u);
  EXPECT_EQ(gpt->entries[2].type.to_string(), esp);
  EXPECT_EQ(gpt->entries[2].index, 2u);
}

TEST(Gpt, RejectsCorruptTables) {
  const auto good = sfdisk_head(std::string("label: gpt\n") + "start=2048, size=4096, type=" +
                                basic_data + "\n");
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    const char* message;
  };
  // Edits that are resealed reach the later rules, while the two checksum cases flip one bit and
  // leave the stored sums alone. An array at sector 4096 lies past the 2048 sectors of the head,
  // and a head cut to 1024 bytes ends just before sector 2.
  const std::vector<Case> cases = {
      {"last before first",
       [](auto& b) { put_le64(b, 1024 + 40, 100); reseal_gpt(b); }, "before it starts"},
      {"entry array past the head",
       [](auto& b) { put_le64(b, 512 + 72, 4096); reseal_gpt(b, false); }, "beyond"},
      {"huge entry count",
       [](auto& b) { put_le32(b, 512 + 80, 0xFFFFFFFF); put_le32(b, 512 + 16, 0);
                     // Only the 92 header bytes are summed again. At 128 bytes or more per entry,
                     // this count needs at least 2^30 sectors, so the bounds check must refuse it
                     // before any entry is touched.
                     put_le32(b, 512 + 16, platform::partition::crc32({b.data() + 512, 92})); },
       "beyond"},
      {"truncated before the entries", [](auto& b) { b.resize(1024); }, "beyond"},
      {"entry past any disk",
       [](auto& b) { put_le64(b, 1024 + 40, 0xFFFFFFFFFFFFFFFFull); reseal_gpt(b); }, "beyond any disk"},
      {"header checksum", [](auto& b) { b[512 + 40] ^= 1; }, "header checksum"},
      {"entry checksum", [](auto& b) { b[1024 + 32] ^= 1; }, "entry array checksum"},
      {"no header", [](auto& b) { b[512] = 'X'; }, "no GPT header"},
  };
  for (const auto& c : cases) {
    auto bytes = good;
    c.damage(bytes);
    auto gpt = read_gpt(bytes);
    ASSERT_FALSE(gpt) << c.what;
    EXPECT_NE(gpt.error().find(c.message), std::string::npos) << c.what << ": " << gpt.error();
  }
}

TEST(Guid, ParsesAndPrintsTheCanonicalForm) {
  // Lower-case input shows that parsing ignores case, while the printed form below is upper case.
  auto guid = Guid::parse("c12a7328-f81f-11d2-ba4b-00a0c93ec93b");
  ASSERT_TRUE(guid);
  EXPECT_EQ(guid->bytes[0], 0x28);  // first group is little-endian on disk
  // The fourth group is not swapped, so its first text byte stays first.
  EXPECT_EQ(guid->bytes[8], 0xBA);
  EXPECT_EQ(guid->to_string(), esp);
  // The texts break different rules: missing dashes leave 32 characters, G is no hex digit, and an
  // underscore stands at position 23 where a dash belongs.
  for (const char* bad : {"", "C12A7328F81F11D2BA4B00A0C93EC93B", "C12A7328-F81F-11D2-BA4B-00A0C93EC93G",
                          "C12A7328-F81F-11D2-BA4B_00A0C93EC93B"}) {
    EXPECT_FALSE(Guid::parse(bad)) << bad;
  }
}

}  // namespace
