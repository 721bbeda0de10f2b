// Default quality keeps the tests fast; the shipped assets are compressed at build time instead.
#include "platform_testing/brotli_asset.hpp"

#include <brotli/encode.h>

namespace platform::testing {

std::vector<std::uint8_t> brotli_compress(std::string_view text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 64;
  std::vector<std::uint8_t> out(size);
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

}  // namespace platform::testing
