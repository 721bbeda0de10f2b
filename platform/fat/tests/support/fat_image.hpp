// FAT test images, from the shared test helpers.
#pragma once

#include "platform_testing/fat_image.hpp"
#include "support/tool.hpp"

namespace test_support {

using platform::testing::FatImage;
using platform::testing::make_fat_image;

}  // namespace test_support
