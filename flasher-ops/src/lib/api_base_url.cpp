// The cloud API's base URL; the environment can point the application at another deployment.
#include "flasher_ops/lib/api_base_url.hpp"

#include <cstdint>
#include <cstdlib>

#ifndef VELMORA_DEFAULT_API_URL
// Used only if the build does not define the macro; at run time VELMORA_API_URL takes precedence
// over either.
#define VELMORA_DEFAULT_API_URL "https://api.velmora.cloud"
#endif

namespace flasher_ops::lib {
namespace {

// Decodes each sequence to its code point and then checks the range. E2 82 AC has two extra bytes
// and goes 0x2, 0x82, 0x20AC.
bool valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t extra;
    std::uint32_t code;
    if (c < 0x80) { i += 1; continue; }
    if ((c >> 5) == 0x6) { extra = 1; code = c & 0x1F; }
    else if ((c >> 4) == 0xE) { extra = 2; code = c & 0x0F; }
    else if ((c >> 3) == 0x1E) { extra = 3; code = c & 0x07; }
    else return false;
    // The remaining size includes the lead byte, so it must exceed the number of continuation
    // bytes, or the loop below would read past the end.
    if (text.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    // Indexed by continuation count, the table exposes overlong forms: C0 80 decodes to 0, below
    // the 0x80 that two bytes require.
    if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string_view default_api_base_url() { return VELMORA_DEFAULT_API_URL; }

std::string api_base_url() {
  const char* raw = std::getenv("VELMORA_API_URL");
  if (raw != nullptr && valid_utf8(raw)) {
    std::string_view value(raw);
    while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
    while (!value.empty() && value.back() == '/') value.remove_suffix(1);
    if (!value.empty()) return std::string(value);
  }
  return std::string(default_api_base_url());
}

}  // namespace flasher_ops::lib
