// Fake tools as shell scripts.
#include "platform_testing/script_file.hpp"

#include <fstream>
#include <stdexcept>

namespace platform::testing {

void write_script(const std::filesystem::path& path, const std::string& body) {
  {
    // The inner block closes the stream before the script can be run: Linux refuses to execute a
    // file that is still open for writing.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body;
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

}  // namespace platform::testing
