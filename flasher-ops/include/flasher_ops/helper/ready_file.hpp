// Waiting for the GUI to say, through the image-ready file, that the decompressed image is
// complete ("ok") or that the write is cancelled (any other text).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <unistd.h>

#include <flasher_ops/helper/caller_files.hpp>
#include <platform_core/result.hpp>

namespace flasher_ops::helper {

inline constexpr const char* kCancelledBeforeWriting =
    "Cancelled before writing (image preparation aborted)";
inline constexpr const char* kTimedOutWaitingForImage = "Timed out waiting for the decompressed image";

struct ReadyWaitTiming {
  std::chrono::milliseconds poll{200};
  std::chrono::seconds timeout{300};
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<void(std::chrono::milliseconds)> sleep;  // the real sleep when empty
};

// Reads the file at once and then after every poll interval, in its checked folder and with the
// caller's rights. Missing, unreadable, non-UTF-8 or blank content means "not yet"; a folder
// or file that is not the caller's, a link, a FIFO or a device, or more than a few kilobytes
// end the wait with "Refusing the image-ready file {path}: {reason}".
platform::Status wait_for_image_ready(const std::string& path, const ReadyWaitTiming& timing = {},
                                      const Caller& caller = Caller{::getuid(), ::getgid(), {}});

}  // namespace flasher_ops::helper
