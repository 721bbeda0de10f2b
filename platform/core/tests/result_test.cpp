/*
 * Checks that a Result yields its value on success and, on failure, the step and its cause joined
 * by a colon.
 */
#include <gtest/gtest.h>

#include "platform_core/result.hpp"

namespace {

platform::Result<int> open_image(bool ok) {
  if (!ok) return platform::fail("Failed to open image", "No such file or directory");
  return 7;
}

TEST(Result, CarriesValueOrMessageWithCause) {
  EXPECT_EQ(open_image(true).value(), 7);
  auto failed = open_image(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to open image: No such file or directory");
}

}  // namespace
