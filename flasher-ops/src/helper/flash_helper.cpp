// The flash helper process: provisioning record, unmount, device, image-ready wait, the image
// writer, partition re-read and eject, each step reported in the progress file. It runs as root
// on what an unprivileged process handed it, so it checks the device itself and reaches every
// file with the rights of the user who started it.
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
#include <flasher_core/velmorad/install.hpp>
#include <flasher_ops/helper/card_mounts.hpp>
#include <flasher_ops/helper/card_target.hpp>
#include <flasher_ops/helper/helper_args.hpp>
#include <platform_files/read_regular_file.hpp>

#include "external_tool.hpp"
#include "utf8.hpp"
#include "errno_text.hpp"
#include <platform_core/try.hpp>

namespace flasher_ops::helper {
namespace {

using flasher_core::velmorad::VelmoradOutcome;
using platform::files::UniqueFd;

// A provision text carries a restore document and Tang advertisements, never megabytes.
constexpr std::size_t kMaxProvisionBytes = 16u << 20;

// The provision file's text, read as the caller from a folder of the caller's own; it is
// removed only once it was opened as the caller's regular file.
platform::Result<std::string> read_provision_file(const std::string& path, const Caller& caller) {
  auto file = open_caller_folder(path, caller);
  if (!file) return std::unexpected(file.error());
  auto fd = TRY(open_caller_file(*file, caller, O_RDONLY));
  auto read = platform::files::read_open_regular_file(fd.get(), kMaxProvisionBytes);
  if (read && !read->too_large) {
    if (auto rights = CallerRights::take(caller)) ::unlinkat(file->folder->get(), file->name.c_str(), 0);
  }
  if (!read) return std::unexpected(read.error());
  if (read->too_large) return platform::fail("the file is too large");
  if (!valid_utf8(read->bytes)) return platform::fail("stream did not contain valid UTF-8");
  return std::move(read->bytes);
}

// The daemon package opened as the caller, before anything else, so that root never copies a
// file onto the card that the operator could not read.
platform::Result<UniqueFd> open_package_as_caller(const std::string& path, const Caller& caller) {
  auto rights = CallerRights::take(caller);
  if (!rights) return std::unexpected(rights.error());
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return platform::fail(errno_text(errno));
  return fd;
}

platform::Result<flasher_core::device::FileReader> open_image_as_caller(const std::string& path,
                                                                        const Caller& caller) {
  auto rights = CallerRights::take(caller);
  if (!rights) return std::unexpected(rights.error());
  return flasher_core::device::FileReader::open(path);
}

// The tools take a path, not the descriptor the card was checked on: the path must still lead to
// that device once the card is closed, or another disk could have been put in its place.
bool still_names_device(const std::string& path, dev_t device) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device;
}

platform::Result<std::optional<VelmoradOutcome>> write_card(
    const std::string& device_path, const std::string& image_path,
    const std::optional<std::string>& ready_file, const flasher_core::provision::ProvisionConfig& config,
    const std::optional<platform::Result<UniqueFd>>& package, bool verify, const ProgressContext& progress,
    const ReadyWaitTiming& ready_timing, std::optional<dev_t>& opened) {
  namespace device = flasher_core::device;
  namespace engine = flasher_core::engine;

  write_diag_line(progress, "opening device " + device_path);
  // Checked before unmounting: a path cut short at a NUL would name another device.
  if (device_path.find('\0') != std::string::npos) {
    return platform::fail("Invalid device path: file name contained an unexpected NUL byte");
  }
  // Judged on what was opened, so that the path cannot be swapped between the test and the use.
  UniqueFd probe(::open(device_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!probe) return platform::fail(fmt::format("Failed to open {}", device_path), errno_text(errno));
  auto card_number = TRY(check_card_target(probe.get(), device_path));
  probe.reset();
  TRY(unmount_card(card_number));

  auto file = TRY(open_card_exclusively(device_path, card_number));
  opened = card_number;
  auto size = file->size();
  if (!size) return platform::fail("device probe: seek to end of device", errno_text(size.error()));
  write_diag_line(progress, fmt::format("device open, size {} bytes", *size));
  device::RawDevice card(std::move(file), *size);

  if (ready_file) {
    write_diag_line(progress, "waiting for image (decompressing in main process)");
    TRY(wait_for_image_ready(*ready_file, ready_timing, progress.caller));
    write_diag_line(progress, "image ready");
  }

  auto image = open_image_as_caller(image_path, progress.caller);
  if (!image) return platform::fail("Failed to open image", image.error());
  auto length = image->length();
  if (!length) return platform::fail("Failed to stat image", length.error());
  write_diag_line(progress, fmt::format("image open, {} bytes", *length));

  auto report = [&progress](engine::WriteStage stage, std::uint64_t done, std::uint64_t total) {
    append_progress_line(progress, stage_line(stage, done, total));
  };
  engine::WriterHooks hooks;
  hooks.steps.install_velmorad = [&package](device::CardDevice& target, std::span<std::uint8_t> head,
                                            const flasher_core::provision::VelmoradUpdate& update) {
    const platform::Result<int> fd = package && *package ? platform::Result<int>((*package)->get())
                                     : package              ? platform::fail(package->error())
                                                            : platform::fail("the package was not opened");
    return flasher_core::velmorad::install_velmorad_package(target, head, update, fd);
  };
  return engine::flash_image_to_device(card, *image, *length, verify, config, report, hooks);
  // The image and then the device are closed here, before the partition table is re-read.
}

}  // namespace

platform::Result<std::optional<VelmoradOutcome>> flash_helper_worker(
    const std::string& device_path, const std::string& image_path,
    const std::optional<std::string>& ready_file, const std::string& provision_text, bool verify,
    const ProgressContext& progress, const ReadyWaitTiming& ready_timing) {
  auto config = TRY(flasher_core::provision::decode_provision_text(provision_text));
  std::optional<platform::Result<UniqueFd>> package;
  if (config.velmorad) package = open_package_as_caller(config.velmorad->deb, progress.caller);
  append_progress_line(progress, device_stage_line());

  std::optional<dev_t> opened;
  auto result =
      write_card(device_path, image_path, ready_file, config, package, verify, progress, ready_timing, opened);

  // Whatever happened once the card was accepted and opened, the kernel re-reads its partition
  // table and the card is released. A device that was refused is left exactly as it was: eject
  // would unmount whatever it holds (the running system's /boot among them).
  if (opened && still_names_device(device_path, *opened)) {
    run_quietly("partprobe", device_path);
    run_quietly("eject", device_path);
  }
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
  ProgressContext progress{options->progress_file, std::chrono::steady_clock::now(), std::nullopt, {}};

  auto caller = invoking_user();
  if (!caller) {
    append_progress_line(progress, error_line(caller.error()));
    return kHelperFailed;
  }
  progress.caller = *caller;
  // Until its folder has passed, lines go to standard output only.
  auto progress_file = open_caller_folder(options->progress_file, *caller);
  if (!progress_file) {
    append_progress_line(progress, error_line("Refusing the progress file " + progress_file.error()));
    return kHelperFailed;
  }
  progress.file = std::move(*progress_file);

  auto text = read_provision_file(options->provision_file, *caller);
  if (!text) {
    append_progress_line(progress, error_line("Failed to read provision file: " + text.error()));
    return kHelperFailed;
  }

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
