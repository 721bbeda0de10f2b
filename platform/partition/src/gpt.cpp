// Primary GPT: header in sector 1 with its CRC, entry array with its CRC, used entries only.
#include "platform_partition/gpt.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "crc32.hpp"
#include "platform_core/little_endian.hpp"
#include "platform_core/try.hpp"
#include "platform_partition/disk_head.hpp"
#include "platform_utf8/utf8.hpp"

namespace platform::partition {
namespace {

// Turns the head of a disk into a Gpt, or into an error at the first rule that is broken. Control
// runs from the signature to the header size and header checksum, then to the layout fields, the
// array checksum and at last the single entries. Each step relies on the ones before it: the
// layout fields are used only once the header checksum matches, and entries are decoded only from
// an array that lies wholly in the head.
constexpr char signature[] = "EFI PART";
constexpr std::uint32_t min_header_size = 92;
constexpr std::uint32_t min_entry_size = 128;

// Stops at the first zero unit or at the end of raw, so a name that fills its field needs no
// terminator.
std::string utf16le_name(std::span<const std::uint8_t> raw) {
  std::string out;
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    std::uint32_t cp = le16(raw, i);
    if (cp == 0) break;
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < raw.size()) {
      const std::uint32_t low = le16(raw, i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // For the pair D83D DE00 this gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the extra step of
        // i then skips the low half.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    // A surrogate still here has no partner and has no valid UTF-8 form, so U+FFFD replaces it.
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    platform::utf8::append(out, static_cast<char32_t>(cp));
  }
  return out;
}

}  // namespace

Result<Gpt> read_gpt(std::span<const std::uint8_t> bytes) {
  const DiskHead head(bytes);
  const auto h = TRY_STEP("GPT header", head.sectors(1, 1));
  if (std::memcmp(h.data(), signature, 8) != 0) return fail("sector 1 holds no GPT header");

  const std::uint32_t header_size = le32(h, 12);
  // The lower bound covers the last field read, which ends at byte 92; the upper one keeps the
  // copy below inside the single sector fetched.
  if (header_size < min_header_size || header_size > sector_size) {
    return fail(fmt::format("the GPT header size {} is invalid", header_size));
  }
  std::vector<std::uint8_t> header(h.begin(), h.begin() + header_size);
  const std::uint32_t stored_crc = le32(header, 16);
  // The checksum is computed with its own field set to zero, so that is done on a copy while h
  // stays as read.
  std::fill_n(header.begin() + 16, 4, 0);
  if (crc32(header) != stored_crc) return fail("the GPT header checksum does not match");

  Gpt gpt;
  gpt.first_usable_lba = le64(h, 40);
  gpt.last_usable_lba = le64(h, 48);
  gpt.disk = Guid::from_disk(h.subspan(56).first<16>());
  gpt.entries_lba = le64(h, 72);
  gpt.entry_count = le32(h, 80);
  gpt.entry_size = le32(h, 84);
  const std::uint32_t entries_crc = le32(h, 88);

  // At least 128 bytes are needed because the name occupies bytes 56 to 127 of an entry.
  if (gpt.entry_size < min_entry_size || gpt.entry_size % 8 != 0) {
    return fail(fmt::format("the GPT entry size {} is invalid", gpt.entry_size));
  }
  if (gpt.last_usable_lba < gpt.first_usable_lba) {
    return fail("the GPT's last usable sector lies before its first");
  }
  if (gpt.entries_lba < 2) {
    return fail(fmt::format("the GPT entry array starts at sector {}", gpt.entries_lba));
  }
  // Checked in 64 bits so that a huge count cannot wrap; the head bounds the array anyway.
  const std::uint64_t array_bytes =
      static_cast<std::uint64_t>(gpt.entry_count) * gpt.entry_size;
  // Rounds up to whole sectors: 5 entries of 128 bytes are 640 bytes, hence 2 sectors.
  const std::uint64_t array_sectors = (array_bytes + sector_size - 1) / sector_size;
  auto array = TRY_STEP("GPT entry array", head.sectors(gpt.entries_lba, array_sectors));
  // Drops the padding of the last sector, which the checksum does not cover.
  const auto entries = array.first(static_cast<std::size_t>(array_bytes));
  if (crc32(entries) != entries_crc) return fail("the GPT entry array checksum does not match");

  for (std::uint32_t i = 0; i < gpt.entry_count; ++i) {
    const auto e = entries.subspan(static_cast<std::size_t>(i) * gpt.entry_size, gpt.entry_size);
    GptEntry entry;
    entry.index = i;
    entry.type = Guid::from_disk(e.first<16>());
    // Skipped slots still count in i, so an entry's index can be larger than its position in
    // gpt.entries.
    if (entry.type.is_zero()) continue;
    entry.unique = Guid::from_disk(e.subspan(16).first<16>());
    entry.first_lba = le64(e, 32);
    entry.last_lba = le64(e, 40);
    entry.attributes = le64(e, 48);
    entry.name = utf16le_name(e.subspan(56, 72));
    if (entry.last_lba < entry.first_lba) {
      return fail(fmt::format("GPT entry {} ends (sector {}) before it starts (sector {})", i + 1,
                              entry.last_lba, entry.first_lba));
    }
    // Byte offsets are sector numbers times 512: a sector past 2^55 names no disk and would wrap.
    if (entry.last_lba > std::numeric_limits<std::uint64_t>::max() / sector_size - 1) {
      return fail(fmt::format("GPT entry {} ends at sector {}, beyond any disk", i + 1, entry.last_lba));
    }
    gpt.entries.push_back(std::move(entry));
  }
  return gpt;
}

}  // namespace platform::partition
