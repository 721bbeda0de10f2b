// The privileged flash helper: the executable started a second time with --flash-helper,
// writing one card and reporting every step as JSON lines in its progress file.
#pragma once

#include <optional>
#include <string>

#include <flasher_core/velmorad/outcome.hpp>
#include <flasher_ops/helper/progress_file.hpp>
#include <flasher_ops/helper/ready_file.hpp>
#include <platform_core/result.hpp>

namespace flasher_ops::helper {

// Exit codes: card written, failed (an error line was written), a required option missing.
inline constexpr int kHelperDone = 0;
inline constexpr int kHelperFailed = 1;
inline constexpr int kHelperUsage = 2;

// Runs the helper over the process's arguments and returns its exit code.
int run_flash_helper(int argc, const char* const* argv);

// Runs the helper and ends the process with its exit code.
[[noreturn]] void flash_helper_main(int argc, const char* const* argv);

// The steps from decoding the provisioning text to ejecting the card.
platform::Result<std::optional<flasher_core::velmorad::VelmoradOutcome>> flash_helper_worker(
    const std::string& device_path, const std::string& image_path,
    const std::optional<std::string>& ready_file, const std::string& provision_text, bool verify,
    const ProgressContext& progress, const ReadyWaitTiming& ready_timing = {});

}  // namespace flasher_ops::helper
