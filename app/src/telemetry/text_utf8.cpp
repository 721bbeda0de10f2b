// Validity, trimming of Unicode white space, and repair of text for telemetry and debugging.
#include "telemetry/text_utf8.hpp"

#include <cstddef>

#include "platform_utf8/utf8.hpp"

namespace velmora_flasher::telemetry {
namespace {

bool white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return platform::utf8::is_valid(text); }

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last character that is not white space
  bool seen = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = platform::utf8::decode_at(text, pos);
    const std::size_t length = d ? d->length : 1;
    if (!d || !white(d->value)) {
      if (!seen) begin = pos;
      seen = true;
      end = pos + length;
    }
    pos += length;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

bool is_white_space_only(std::string_view text) { return trim_white_space(text).empty(); }

std::string to_valid_utf8(std::string_view bytes) { return platform::utf8::replace_invalid_bytes(bytes); }

}  // namespace velmora_flasher::telemetry
