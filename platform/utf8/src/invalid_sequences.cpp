// Lossy UTF-8 decoding in the form most decoders use: each maximal ill-formed subsequence
// becomes one replacement character.
#include "platform_utf8/utf8.hpp"

#include <cstdint>

namespace platform::utf8 {

std::string replace_invalid_sequences(std::string_view s) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The second byte's allowed range depends on the first (no overlongs, surrogates, > U+10FFFF).
    unsigned char low = 0x80, high = 0xBF;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
    if (c < 0xC2 || c > 0xF4) len = 0;
    std::size_t good = 1;
    if (len != 0) {
      for (; good < len && i + good < s.size(); ++good) {
        const auto next = static_cast<unsigned char>(s[i + good]);
        const unsigned char lo = good == 1 ? low : 0x80;
        const unsigned char hi = good == 1 ? high : 0xBF;
        if (next < lo || next > hi) break;
      }
    }
    if (len != 0 && good == len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += replacement;
      i += good;
    }
  }
  return out;
}

}  // namespace platform::utf8
