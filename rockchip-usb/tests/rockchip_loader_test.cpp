// The loader file's walk on handmade files, and the SHA-256 text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rockchip_usb/rockchip_loader.hpp"

namespace rockchip_usb {
namespace {

// Builds loader images byte by byte and checks what the parser returns for them, either the
// entries with their data or the exact error text. A header is made first and describes two
// tables, entry records are then written at chosen offsets, and the data goes wherever those
// records point. Numbers are stored low byte first through this helper, which does not grow the
// vector, so the four bytes must already exist. The SHA-256 text is checked separately.
void put32(std::vector<std::uint8_t>& f, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct Table {
  std::uint8_t count = 0;
  std::uint32_t offset = 0;
  std::uint8_t stride = 57;
};

// The 0xEE filler makes header bytes that no test sets nonzero, so a field read from the wrong
// place gives an odd value rather than a harmless zero.
std::vector<std::uint8_t> header(const char* tag, Table first, Table second, std::size_t size = 102) {
  std::vector<std::uint8_t> f(size, 0xEE);
  std::memcpy(f.data(), tag, 4);
  f[25] = first.count;
  put32(f, 26, first.offset);
  f[30] = first.stride;
  f[31] = second.count;
  put32(f, 32, second.offset);
  f[36] = second.stride;
  return f;
}

void put_entry(std::vector<std::uint8_t>& f, std::size_t at, std::uint32_t data_offset, std::uint32_t size,
               std::uint32_t delay) {
  // The file grows to hold the whole 57-byte record but never shrinks, so records can be added in
  // any order.
  if (f.size() < at + 57) f.resize(at + 57, 0);
  put32(f, at + 45, data_offset);
  put32(f, at + 49, size);
  put32(f, at + 53, delay);
}

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(RockchipLoader, ValidFileGivesEntriesInTableOrder) {
  // Two 0x471 entries, one 0x472 entry, then their data.
  auto f = header("LDR ", {2, 102, 57}, {1, 216, 57});
  // The records end at 216 + 57 = 273 and the data starts at 300, so the parser must follow the
  // stored offsets. Sizes 3, 5 and 2 split the ten letters into abc, DEFGH and ij.
  put_entry(f, 102, 300, 3, 1);
  put_entry(f, 159, 303, 5, 0);
  put_entry(f, 216, 308, 2, 10);
  f.resize(310, 0);
  std::memcpy(f.data() + 300, "abcDEFGHij", 10);
  auto entries = parse_rockchip_loader(f);
  ASSERT_TRUE(entries) << entries.error();
  const std::vector<LoaderEntry> expected = {
      {bytes("abc"), 0x471, 1}, {bytes("DEFGH"), 0x471, 0}, {bytes("ij"), 0x472, 10}};
  EXPECT_EQ(*entries, expected);
}

TEST(RockchipLoader, EdgesAndFaults) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    std::string error;  // empty: parses
    std::size_t entries = 0;
  };
  auto empty_data_at_end = header("BOOT", {1, 102, 57}, {});
  // Offset 159 equals the file size, which is allowed because the data is empty.
  put_entry(empty_data_at_end, 102, 159, 0, 0);
  auto entry_past_end = header("BOOT", {1, 102, 57}, {});
  put_entry(entry_past_end, 102, 0, 0, 0);
  // The record would end at 159, and the file now has 158 bytes.
  entry_past_end.pop_back();
  auto data_past_end = header("BOOT", {1, 102, 57}, {});
  put_entry(data_past_end, 102, 150, 10, 0);  // ends at 160, the file at 159
  // With stride 0 the position stays at 102, so three rounds read the same record.
  auto stride_zero = header("BOOT", {3, 102, 0}, {});
  put_entry(stride_zero, 102, 0, 4, 0);
  // In 32 bits, 0xFFFFFFF0 + 57 would wrap to 41 and seem to lie inside the file.
  auto huge_offset = header("BOOT", {1, 0xFFFFFFF0u, 57}, {});
  auto huge_data = header("BOOT", {1, 102, 57}, {});
  put_entry(huge_data, 102, 0xFFFFFFFFu, 0xFFFFFFFFu, 0);
  const Case cases[] = {
      {"101 bytes", std::vector<std::uint8_t>(101, 0), "The USB loader is too short"},
      {"102 bytes, no entries", header("BOOT", {}, {}), "", 0},
      {"lower-case tag", header("boot", {}, {}), "The USB loader is not a Rockchip boot file"},
      {"LDR without its space", header("LDR_", {}, {}), "The USB loader is not a Rockchip boot file"},
      {"entry one byte past the end", entry_past_end, "The USB loader has a truncated entry"},
      {"data one byte past the end", data_past_end, "The USB loader has truncated data"},
      {"empty data at the file's end", empty_data_at_end, "", 1},
      {"stride 0 repeats the entry", stride_zero, "", 3},
      {"table offset near 4 GiB", huge_offset, "The USB loader has a truncated entry"},
      {"data offset and size near 4 GiB", huge_data, "The USB loader has truncated data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_rockchip_loader(c.file);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(parsed->size(), c.entries);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

TEST(RockchipLoader, Sha256HexIsLowerCase) {
  // One digest byte here is 01, so a dropped leading zero would show.
  auto abc = bytes("abc");
  EXPECT_EQ(sha256_hex(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace rockchip_usb
