// UTF-8 checking of the arguments before the helper flag.
#include "launcher/argument_text.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmora_flasher::launcher {
namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : c & (0x7fu >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr std::uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

}  // namespace

bool arguments_are_text(int count, char** argv, int* bad) {
  for (int i = 0; i < count; ++i) {
    if (!valid_utf8(argv[i] ? argv[i] : "")) {
      if (bad) *bad = i;
      return false;
    }
  }
  return true;
}

}  // namespace velmora_flasher::launcher
