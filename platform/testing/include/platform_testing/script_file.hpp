// Executable scripts a test writes, such as fake tools put first on PATH.
#pragma once

#include <filesystem>
#include <string>

namespace platform::testing {

// Writes `body` after a "#!/bin/sh" line and makes the file executable (0755).
void write_script(const std::filesystem::path& path, const std::string& body);

}  // namespace platform::testing
