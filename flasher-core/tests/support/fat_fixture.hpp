// Test fixtures for boot-partition work: outside tools run from argument vectors, temporary
// directories, and DOS/GPT images with FAT partitions made by sfdisk, mkfs.fat and mtools.
#pragma once

#include "platform_testing/fat_image.hpp"
#include "platform_testing/file_bytes.hpp"
#include "platform_testing/temp_dir.hpp"
#include "platform_testing/tool_run.hpp"

namespace fat_fixture {

using platform::testing::FatImage;
using platform::testing::format_fat;
using platform::testing::make_disk;
using platform::testing::make_fat_image;
using platform::testing::read_file;
using platform::testing::run_tool;
using platform::testing::TempDir;
using platform::testing::ToolRun;

}  // namespace fat_fixture
