// Outside tools, temporary directories and file reads for the FAT tests, from the shared
// test helpers.
#pragma once

#include "platform_testing/file_bytes.hpp"
#include "platform_testing/temp_dir.hpp"
#include "platform_testing/tool_run.hpp"

namespace test_support {

using platform::testing::read_file;
using platform::testing::run_tool;
using platform::testing::TempDir;
using platform::testing::ToolRun;

}  // namespace test_support
