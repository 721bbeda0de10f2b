// The flash helper process: provisioning record, unmount, device, image-ready wait, the image
// writer, partition re-read and eject, each step reported in the progress file.
#include <flasher_ops/helper/flash_helper.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <flasher_core/device/device_file.hpp>
#include <flasher_core/device/file_card_device.hpp>
#include <flasher_core/device/raw_device.hpp>
#include <flasher_core/engine/image_writer.hpp>
#include <flasher_core/provision/provision_text.hpp>
#include <flasher_core/provision/text_helpers.hpp>
#include <flasher_ops/helper/card_mounts.hpp>
#include <flasher_ops/helper/helper_args.hpp>

#include "external_tool.hpp"
#include "utf8.hpp"

namespace flasher_ops::helper {
namespace {

using flasher_core::velmorad::VelmoradOutcome;

std::string errno_text(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

// The provision file's text. It is opened without following a link and must be a regular
// file: the helper runs as root on a path that an unprivileged process chose.
platform::Result<std::string> read_provision_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return platform::fail(errno_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return platform::fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return platform::fail("not a regular file");
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::fail(errno_text(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!valid_utf8(text)) return platform::fail("stream did not contain valid UTF-8");
  return text;
}

platform::Result<std::optional<VelmoradOutcome>> write_card(
    const std::string& device_path, const std::string& image_path,
    const std::optional<std::string>& ready_file, const flasher_core::provision::ProvisionConfig& config,
    bool verify, const ProgressContext& progress, const ReadyWaitTiming& ready_timing) {
  namespace device = flasher_core::device;
  namespace engine = flasher_core::engine;

  write_diag_line(progress, "opening device " + device_path);
  // Checked before unmounting: a path cut short at a NUL would name another device.
  if (device_path.find('\0') != std::string::npos) {
    return platform::fail("Invalid device path: file name contained an unexpected NUL byte");
  }
  if (auto r = unmount_card(device_path); !r) return std::unexpected(r.error());

  auto file = device::open_device_file(device_path);
  if (!file) return platform::fail(fmt::format("Failed to open {}", device_path), file.error());
  auto size = (*file)->size();
  if (!size) return platform::fail("device probe: seek to end of device", errno_text(size.error()));
  write_diag_line(progress, fmt::format("device open, size {} bytes", *size));
  device::RawDevice card(std::move(*file), *size);

  if (ready_file) {
    write_diag_line(progress, "waiting for image (decompressing in main process)");
    if (auto r = wait_for_image_ready(*ready_file, ready_timing); !r) return std::unexpected(r.error());
    write_diag_line(progress, "image ready");
  }

  auto image = device::FileReader::open(image_path);
  if (!image) return platform::fail("Failed to open image", image.error());
  auto length = image->length();
  if (!length) return platform::fail("Failed to stat image", length.error());
  write_diag_line(progress, fmt::format("image open, {} bytes", *length));

  auto report = [&progress](engine::WriteStage stage, std::uint64_t done, std::uint64_t total) {
    append_progress_line(progress, stage_line(stage, done, total));
  };
  return engine::flash_image_to_device(card, *image, *length, verify, config, report);
  // The image and then the device are closed here, before the partition table is re-read.
}

}  // namespace

platform::Result<std::optional<VelmoradOutcome>> flash_helper_worker(
    const std::string& device_path, const std::string& image_path,
    const std::optional<std::string>& ready_file, const std::string& provision_text, bool verify,
    const ProgressContext& progress, const ReadyWaitTiming& ready_timing) {
  auto config = flasher_core::provision::decode_provision_text(provision_text);
  if (!config) return std::unexpected(config.error());
  append_progress_line(progress, device_stage_line());

  auto result = write_card(device_path, image_path, ready_file, *config, verify, progress, ready_timing);

  // Whatever happened after the device line, the kernel re-reads the card's partition table
  // and the card is released.
  run_quietly("partprobe", device_path);
  run_quietly("eject", device_path);
  return result;
}

int run_flash_helper(int argc, const char* const* argv) {
  // Standard output may be closed by the caller; a write to it must not end the helper.
  std::signal(SIGPIPE, SIG_IGN);

  const auto args = collect_args(argc, argv);
  auto options = parse_flash_helper_args(args);
  if (!options) {
    std::fprintf(stderr, "%s\n", kMissingOptionsMessage);
    return kHelperUsage;
  }
  const ProgressContext progress{options->progress_file, std::chrono::steady_clock::now()};

  auto text = read_provision_file(options->provision_file);
  if (!text) {
    append_progress_line(progress, error_line("Failed to read provision file: " + text.error()));
    return kHelperFailed;
  }
  ::unlink(options->provision_file.c_str());

  auto result = flash_helper_worker(options->device, options->image, options->image_ready_file,
                                    flasher_core::provision::trim(*text), !options->no_verify,
                                    progress);
  if (!result) {
    append_progress_line(progress, error_line(result.error()));
    return kHelperFailed;
  }
  if (*result) append_progress_line(progress, velmorad_line(**result));
  append_progress_line(progress, done_line());
  return kHelperDone;
}

void flash_helper_main(int argc, const char* const* argv) {
  int code = run_flash_helper(argc, argv);
  std::fflush(stdout);
  std::_Exit(code);
}

}  // namespace flasher_ops::helper
