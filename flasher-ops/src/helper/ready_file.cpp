// The image-ready wait of the flash helper.
#include <flasher_ops/helper/ready_file.hpp>

#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <flasher_core/provision/text_helpers.hpp>

#include "utf8.hpp"

namespace flasher_ops::helper {
namespace {

// The trimmed content, or nothing while the image is not ready yet.
std::optional<std::string> read_ready_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !valid_utf8(text)) return std::nullopt;
  std::string trimmed = flasher_core::provision::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

platform::Status wait_for_image_ready(const std::string& path, const ReadyWaitTiming& timing) {
  const auto began = timing.now();
  for (;;) {
    if (auto text = read_ready_text(path)) {
      if (*text == "ok") return {};
      return platform::fail(kCancelledBeforeWriting);
    }
    if (timing.now() - began > timing.timeout) return platform::fail(kTimedOutWaitingForImage);
    if (timing.sleep) {
      timing.sleep(timing.poll);
    } else {
      std::this_thread::sleep_for(timing.poll);
    }
  }
}

}  // namespace flasher_ops::helper
