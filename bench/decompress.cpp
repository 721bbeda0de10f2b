// Decompresses one image with the application's decoder, for bench_decompress:
//   bench_decompress_tool <source> <output>
// The format follows the file name, as it does in the application.
#include <cstdio>

#include "flasher_ops/flash/decompress.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <source> <output>\n", argv[0]);
    return 2;
  }
  auto written = flasher_ops::flash::decompress_image(argv[1], argv[2], flasher_ops::flash::never_cancelled(),
                                                      nullptr, flasher_ops::flash::is_gzip_name(argv[1]));
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return 1;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(*written));
  return 0;
}
