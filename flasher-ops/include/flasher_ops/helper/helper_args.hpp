// The flash helper's command line: value options take the argument after their first
// occurrence, flags count wherever they stand.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace flasher_ops::helper {

inline constexpr const char* kFlashHelperFlag = "--flash-helper";
inline constexpr const char* kMissingOptionsMessage =
    "flash-helper: missing --device/--image/--progress-file/--provision-file";

struct FlashHelperArgs {
  std::string device;
  std::string image;
  std::string progress_file;
  std::string provision_file;
  std::optional<std::string> image_ready_file;
  bool no_verify = false;
};

// `args` are all of the process's arguments, the program path at index 0 included. Absent
// when one of the four required options is missing.
std::optional<FlashHelperArgs> parse_flash_helper_args(std::span<const std::string> args);

// Whether any argument is exactly "--flash-helper".
bool is_flash_helper_invocation(int argc, const char* const* argv);

std::vector<std::string> collect_args(int argc, const char* const* argv);

}  // namespace flasher_ops::helper
