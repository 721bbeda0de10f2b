// The Unicode White_Space property and trimming by it.
#include "platform_utf8/utf8.hpp"

namespace platform::utf8 {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  // One forward pass: the first and the last character that is not white space. Bytes that
  // start no well-formed sequence are not white space.
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = decode_at(text, pos);
    const std::size_t length = d ? d->length : 1;
    if (!d || !is_white_space(d->value)) {
      if (!seen) begin = pos;
      seen = true;
      end = pos + length;
    }
    pos += length;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace platform::utf8
