// Reads a file a test made or checks, whole or only its head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace platform::testing {

std::vector<unsigned char> read_file(const std::filesystem::path& path, std::size_t max = SIZE_MAX);

}  // namespace platform::testing
