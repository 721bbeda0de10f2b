// Random hex names from getrandom(2).
#include "flasher_ops/validation/random_names.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace flasher_ops::validation {

// Returns hexadecimal text, not raw bytes: n bytes give 2n characters, high half first, so 0xA7
// becomes "a7".
std::string random_bytes(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  std::size_t filled = 0;
  while (filled < n) {
    // getrandom may deliver fewer bytes than asked for, so the loop continues from where it
    // stopped. An interrupted call is repeated; other failures throw.
    ssize_t got = ::getrandom(bytes.data() + filled, n - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error("OS randomness");
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * n);
  for (unsigned char byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
  }
  return text;
}

}  // namespace flasher_ops::validation
