// Reading test files as bytes.
#include "platform_testing/file_bytes.hpp"

#include <algorithm>
#include <fstream>

namespace platform::testing {

// Reads at most max bytes from the start of a file; the size lookup throws when the file does not
// exist, so a missing file never looks empty.
std::vector<unsigned char> read_file(const std::filesystem::path& path, std::size_t max) {
  std::ifstream in(path, std::ios::binary);
  const auto size = static_cast<std::size_t>(std::filesystem::file_size(path));
  std::vector<unsigned char> bytes(std::min(size, max));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

}  // namespace platform::testing
