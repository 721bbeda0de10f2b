// Waiting for the GUI to say, through the image-ready file, that the decompressed image is
// complete ("ok") or that the write is cancelled (any other text).
#pragma once

#include <chrono>
#include <functional>
#include <string>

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

// Reads the file at once and then after every poll interval. Missing, unreadable, non-UTF-8
// or blank content means "not yet".
platform::Status wait_for_image_ready(const std::string& path, const ReadyWaitTiming& timing = {});

}  // namespace flasher_ops::helper
