// The image-ready wait of the flash helper.
#include <flasher_ops/helper/ready_file.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include <flasher_core/provision/text_helpers.hpp>
#include <platform_files/read_regular_file.hpp>

#include "utf8.hpp"
#include <platform_core/try.hpp>

namespace flasher_ops::helper {
namespace {

// "ok" or "abort" with some white space; anything longer is not the GUI's.
constexpr std::size_t kMaxReadyBytes = 4096;

struct ReadyText {
  std::optional<std::string> text;  // trimmed; none while the image is not ready yet
};

// The trimmed content, nothing while the image is not ready yet, or why the file is refused.
platform::Result<ReadyText> read_ready_text(const CallerFile& file, const Caller& caller) {
  auto fd = open_caller_file(file, caller, O_RDONLY);
  if (!fd) {
    struct stat st {};
    if (::fstatat(file.folder->get(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      return ReadyText{};
    }
    return platform::fail(fmt::format("Refusing the image-ready file {}: {}", file.path, fd.error()));
  }
  auto read = platform::files::read_open_regular_file(fd->get(), kMaxReadyBytes);
  if (!read) return ReadyText{};
  if (read->too_large) {
    return platform::fail(fmt::format("Refusing the image-ready file {}: it holds more than {} bytes", file.path,
                                      kMaxReadyBytes));
  }
  if (!valid_utf8(read->bytes)) return ReadyText{};
  std::string trimmed = flasher_core::provision::trim(read->bytes);
  if (trimmed.empty()) return ReadyText{};
  return ReadyText{std::move(trimmed)};
}

}  // namespace

platform::Status wait_for_image_ready(const std::string& path, const ReadyWaitTiming& timing,
                                      const Caller& caller) {
  auto file = open_caller_folder(path, caller);
  if (!file) return platform::fail("Refusing the image-ready file " + file.error());
  const auto began = timing.now();
  for (;;) {
    auto ready = TRY(read_ready_text(*file, caller));
    if (ready.text) {
      if (*ready.text == "ok") return {};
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
