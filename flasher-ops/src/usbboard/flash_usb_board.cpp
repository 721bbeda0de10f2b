// The USB board write job, step by step. Everything it makes lives in the temporary image,
// which is removed on every way out once it has been claimed.
#include "flasher_ops/usbboard/flash_usb_board.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "flasher_core/device/file_card_device.hpp"
#include "flasher_core/engine/customize_image_file.hpp"
#include "flasher_core/engine/image_writer.hpp"
#include "flasher_ops/flash/image_cache.hpp"
#include "flasher_ops/flash/preparation_gate.hpp"
#include "flasher_ops/flash/progress_reader.hpp"
#include "flasher_ops/blocking_pool/run_blocking.hpp"
#include "flasher_ops/usbboard/cancellable_board_device.hpp"
#include "flasher_ops/validation/checks.hpp"
#include "flasher_ops/validation/private_temp.hpp"
#include <platform_core/try.hpp>
#include <platform_utf8/ascii_case.hpp>

namespace flasher_ops::usbboard {
namespace {

namespace fs = std::filesystem;
using flasher_core::velmorad::VelmoradOutcome;
using Clock = std::chrono::steady_clock;
using Outcome = platform::Result<std::optional<VelmoradOutcome>>;

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::max<Clock::rep>(0, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
}

// Removes the temporary image when the job leaves, whichever way.
struct TemporaryImage {
  fs::path path;
  ~TemporaryImage() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

// Runs blocking work: its result, or the text of the task's own fault (it threw, or could not
// be run), kept apart from the failures the work returns.
template <typename T>
asio::awaitable<std::expected<T, std::string>> run_task(std::function<T()> work) {
  std::string fault;
  try {
    auto running = blocking_pool::run_blocking<T>(std::move(work));
    T value = co_await std::move(running);
    std::expected<T, std::string> done(std::in_place, std::move(value));
    co_return done;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  co_return std::unexpected(fault);
}

// Runs blocking work; a fault of the task itself becomes "<what>: <fault>".
template <typename T>
asio::awaitable<platform::Result<T>> guarded(std::function<platform::Result<T>()> work, std::string_view what) {
  auto running = run_task(std::move(work));
  auto ran = co_await std::move(running);
  if (!ran) co_return platform::fail(what, ran.error());
  co_return std::move(*ran);
}

platform::Status copy_image(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return platform::fail("Failed to copy the image", ec.message());
  return {};
}

// The engine's progress as the job's events: writing, verifying, customizing.
class WriteProgress {
 public:
  explicit WriteProgress(flash::SharedSink sink) : sink_(std::move(sink)) {}
  void operator()(flasher_core::engine::WriteStage stage, std::uint64_t done, std::uint64_t total) {
    using flasher_core::engine::WriteStage;
    const flash::FlashPhase phase = stage == WriteStage::write    ? flash::FlashPhase::Writing
                                    : stage == WriteStage::verify ? flash::FlashPhase::Verifying
                                                                  : flash::FlashPhase::Customizing;
    flash::FlashProgressPayload payload;
    payload.phase = phase;
    payload.bytes_processed = done;
    payload.total_bytes = total;
    payload.percent = total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total) * 100.0;
    payload.speed_bps = flash::transfer_rate(rate_, phase, done);
    sink_->emit(payload);
  }

 private:
  flash::SharedSink sink_;
  flash::RateTracker rate_;
};

platform::Status write_image(const fs::path& image, std::uint64_t image_bytes, CancellableBoardDevice& device,
                             const flash::SharedSink& sink) {
  auto reader = flasher_core::device::FileReader::open(image.string());
  if (!reader) return platform::fail("Failed to open the image", reader.error());
  // The image was customised in place; the engine's own pass must find nothing to add.
  const flasher_core::provision::ProvisionConfig empty;
  auto progress = std::make_shared<WriteProgress>(sink);
  flasher_core::engine::ProgressCallback callback = [progress](auto stage, auto done, auto total) {
    (*progress)(stage, done, total);
  };
  TRY(flasher_core::engine::flash_image_to_device(device, *reader, image_bytes, false, empty, callback));
  // A partial last sector must reach the board before the device goes.
  if (auto flushed = device.flush(); !flushed) return flushed;
  return {};
}

}  // namespace

asio::awaitable<Outcome> flash_usb_board(flash::UsbFlashRequest request, UsbFlashContext context) {
  flash::FlashTiming scratch;
  flash::FlashTiming& timing = request.timing ? *request.timing : scratch;
  const flash::CancelFlag cancel = request.cancel_worker ? request.cancel_worker : flash::never_cancelled();
  const flash::SharedSink sink = request.sink ? request.sink : flash::ProgressSink::discarding();
  rockchip_usb::UsbHost& host = *context.boot.host;

  // The checks that need nothing prepared.
  CO_TRY_OK(validation::check_fight_mode_access(request.config));
  const UsbBoard* board = request.target.starts_with("usb:") ? usb_board_by_id(std::string_view(request.target).substr(4))
                                                             : nullptr;
  if (!board) co_return platform::fail(fmt::format("{} is not a board this Flasher can write over USB", request.target));
  CO_TRY(auto checked, validation::check_image_path(request.image_path));
  const fs::path source = checked;

  // Room for the temporary image, and none left over from an earlier job.
  const std::string lower = platform::utf8::ascii_lower(source.string());
  timing.compressed = lower.ends_with(".xz") || lower.ends_with(".gz");
  fs::path temp_dir;
  if (context.temp_dir) {
    temp_dir = *context.temp_dir;
  } else {
    CO_TRY(auto dir, validation::private_temp_dir());
    temp_dir = dir;
  }
  CO_TRY_OK(validation::check_host_disk_space(temp_dir, context.space_needed));
  // A name of this job's own: two jobs at once (two instances of the application) never write
  // or remove each other's image.
  TemporaryImage temporary{validation::private_image_path(temp_dir)};
  {
    std::error_code ec;
    fs::remove(temporary.path, ec);
  }

  // The image, into the temporary file.
  if (auto cached = flash::decompressed_cache_path(source)) {
    auto acquiring = flash::acquire_preparation_gate(cancel);
    CO_TRY(auto gate, co_await std::move(acquiring));
    flash::PreparationPermit permit = std::move(gate);
    const auto started = Clock::now();
    flash::CacheCopyHold in_use;  // until the copy below has read it
    auto keeping = flash::keep_decompressed_copy(source, *cached, sink, cancel, &in_use);
    CO_TRY(auto kept, co_await std::move(keeping));
    if (kept) timing.decompress_ms = ms_since(started);
    std::function<platform::Result<bool>()> copy = [from = *cached, to = temporary.path]() -> platform::Result<bool> {
      TRY(copy_image(from, to));
      return true;
    };
    auto copying = guarded(std::move(copy), "Failed to copy the image");
    CO_TRY_OK(co_await std::move(copying));
  } else if (timing.compressed) {
    const auto started = Clock::now();
    sink->emit(flash::FlashProgressPayload{flash::FlashPhase::Decompressing, 0, 0, 0.0, 0});
    auto decompressing = flash::decompress_in_background(source, temporary.path, lower, cancel, sink);
    CO_TRY_OK(co_await std::move(decompressing));
    timing.decompress_ms = ms_since(started);
  } else {
    std::function<platform::Result<bool>()> copy = [from = source, to = temporary.path]() -> platform::Result<bool> {
      TRY(copy_image(from, to));
      return true;
    };
    auto copying = guarded(std::move(copy), "Failed to copy the image");
    CO_TRY_OK(co_await std::move(copying));
  }

  // The drone's first-boot files go into the copy's boot partition.
  sink->emit(flash::PhaseEvent{"customize"});
  std::function<Outcome()> customize = [path = temporary.path, config = request.config]() -> Outcome {
    auto file = flasher_core::device::FileCardDevice::open(path.string());
    if (!file) return platform::fail("Failed to open the image", file.error());
    return flasher_core::engine::customize_image_file(*file, config);
  };
  auto customizing = guarded(std::move(customize), "The customize task failed");
  CO_TRY(auto customized, co_await std::move(customizing));
  const std::optional<VelmoradOutcome> outcome = customized;

  std::error_code size_error;
  const auto image_bytes = fs::file_size(temporary.path, size_error);
  if (size_error) co_return platform::fail("Failed to read the image", size_error.message());
  timing.image_bytes = image_bytes;

  // The board, booted with its loader.
  sink->emit(flash::PhaseEvent{"device"});
  // The target names only the family, so the board must be its only one attached, and from
  // here on the one at this port.
  CO_TRY(auto present, find_only_usb_board(*board, host));
  if (!present) co_return platform::fail(fmt::format("No {} board in USB flashing mode is connected", board->name));
  const UsbPort port = usb_port(*present);
  const auto deadline = Clock::now() + context.boot_deadline;
  auto booting = boot_usb_board_with_loader(deadline, *board, context.boot, port);
  CO_TRY(auto booted, co_await std::move(booting));

  // Its storage, known only now.
  auto transport = std::make_shared<rockchip_usb::RockusbTransport>(std::move(booted));
  using FlashInfoResult = std::expected<rockchip_usb::FlashInfo, rockchip_usb::RockusbError>;
  std::function<FlashInfoResult()> query = [transport] { return rockchip_usb::read_flash_info(*transport); };
  auto queried = run_task(std::move(query));
  auto info = co_await std::move(queried);
  if (!info) co_return platform::fail("Could not read the board's storage size", kBackgroundTaskFailed);
  if (!*info) co_return platform::fail("Could not read the board's storage size", info->error().debug());
  const std::uint64_t capacity = (*info)->size_bytes();
  const std::string description =
      fmt::format("the board's built-in storage ({})", devices::format_size_human(capacity));
  CO_TRY_OK(validation::check_card_capacity(image_bytes, capacity, description));

  // A second board of the family attached since the boot: refused before anything is written,
  // as before the boot.
  CO_TRY_OK(find_only_usb_board(*board, host, port));

  // The write; the device and with it the transport are released on the blocking thread.
  auto device = std::make_shared<std::optional<CancellableBoardDevice>>();
  device->emplace(rockchip_usb::RockusbBlockIo(std::move(*transport), capacity), cancel);
  transport.reset();
  std::function<platform::Result<bool>()> write = [device, path = temporary.path, image_bytes,
                                                   sink]() -> platform::Result<bool> {
    auto written = write_image(path, image_bytes, **device, sink);
    device->reset();
    if (!written) return std::unexpected(written.error());
    return true;
  };
  auto writing = run_task(std::move(write));
  auto wrote = co_await std::move(writing);
  device.reset();
  // A fault of the task is reported as such even when a cancel came meanwhile; only an error
  // the write returned is read as the cancel's doing.
  if (!wrote) co_return platform::fail("The USB write task failed", wrote.error());
  if (!*wrote) {
    if (cancel->load()) co_return platform::fail(kCancelled);
    co_return std::unexpected(wrote->error());
  }

  // A fresh open for the restart, of the board that was written, whatever else came meanwhile.
  std::function<platform::Result<bool>()> restart = [board, &host, port]() -> platform::Result<bool> {
    auto found = find_usb_board_at(*board, host, port);
    if (!found) return platform::fail("The board disconnected before it could restart");
    auto opened = TRY(open_usb_board(*found, host));
    auto reset = rockchip_usb::reset_device(opened, rockchip_usb::kResetRestart);
    if (!reset) return platform::fail("Could not restart the board", reset.error().debug());
    return true;
  };
  auto restarting = guarded(std::move(restart), "The USB restart task failed");
  CO_TRY_OK(co_await std::move(restarting));
  co_return outcome;
}

}  // namespace flasher_ops::usbboard
