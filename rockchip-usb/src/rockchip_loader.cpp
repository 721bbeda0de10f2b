// The loader file's walk. Offsets and sizes are the file's own and untrusted: every end is
// computed in 64 bits and checked against the file length before anything is copied.
#include "rockchip_usb/rockchip_loader.hpp"

#include <openssl/evp.h>

#include <cstring>

#include "platform_core/little_endian.hpp"
#include "platform_core/try.hpp"

namespace rockchip_usb {
namespace {

using platform::le32;

// Walks the two entry tables of a Rockchip loader file and copies out each entry's data with its
// delay and the code of its table. parse_rockchip_loader checks the header and describes the
// tables, and read_table follows each one and appends to a shared list. The first bad entry fails
// the whole parse.
struct Table {
  std::uint8_t count;
  std::uint32_t offset;
  std::uint8_t stride;
  std::uint16_t code;
};

platform::Status read_table(std::span<const std::uint8_t> file, const Table& table, std::vector<LoaderEntry>& out) {
  for (std::uint64_t index = 0; index < table.count; ++index) {
    // Offset 100 with stride 57 puts entry 2 at 214. The operands are at most 32 bits wide, so
    // 64-bit sums here and below cannot wrap.
    const std::uint64_t position = std::uint64_t{table.offset} + std::uint64_t{table.stride} * index;
    if (position + kLoaderEntrySize > file.size()) return platform::fail("The USB loader has a truncated entry");
    const std::uint64_t data_offset = le32(file, position + 45);
    const std::uint64_t data_size = le32(file, position + 49);
    const std::uint32_t delay = le32(file, position + 53);
    if (data_offset + data_size > file.size()) return platform::fail("The USB loader has truncated data");
    auto data = file.subspan(data_offset, data_size);
    // The bytes are copied, so the entries do not depend on the file buffer.
    out.push_back(LoaderEntry{{data.begin(), data.end()}, table.code, delay});
  }
  return {};
}

}  // namespace

platform::Result<std::vector<LoaderEntry>> parse_rockchip_loader(std::span<const std::uint8_t> file) {
  // This has to come first, because the signature and table fields are read at fixed offsets
  // without further checks.
  if (file.size() < kLoaderHeaderSize) return platform::fail("The USB loader is too short");
  if (std::memcmp(file.data(), "BOOT", 4) != 0 && std::memcmp(file.data(), "LDR ", 4) != 0) {
    return platform::fail("The USB loader is not a Rockchip boot file");
  }
  // The array order fixes the result's order: 0x471 entries come before 0x472 ones.
  const Table tables[] = {{file[25], le32(file, 26), file[30], 0x471}, {file[31], le32(file, 32), file[36], 0x472}};
  std::vector<LoaderEntry> entries;
  for (const auto& table : tables) {
    TRY(read_table(file, table, entries));
  }
  return entries;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so 0xA7 becomes "a7".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace rockchip_usb
