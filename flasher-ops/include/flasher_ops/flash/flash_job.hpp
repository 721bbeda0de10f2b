// The flash job behind flash_image: one card (or USB board) written with one image and the
// operator's provisioning choices, from the checks to the helper's answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "flasher_core/provision/records.hpp"
#include "flasher_core/provision/summary.hpp"
#include "flasher_core/velmorad/outcome.hpp"
#include "flasher_ops/devices/block_devices.hpp"
#include "flasher_ops/flash/flasher_state.hpp"
#include "flasher_ops/flash/helper_launch.hpp"
#include "flasher_ops/flash/progress.hpp"
#include "platform_core/result.hpp"

namespace flasher_ops::flash {

// Two jobs would share the cancel flags, the progress file and the temporary image.
inline constexpr const char* write_already_running =
    "A write is already running — wait for it to finish or cancel it.";
inline constexpr const char* helper_said_nothing_about_velmorad =
    "the flash helper didn't say whether it wrote velmorad";

// The arguments of flash_image, decoded.
struct FlashRequest {
  std::string job_id;
  std::string image_path;
  std::string target_disk;
  std::optional<flasher_core::provision::WifiConfig> wifi;
  std::optional<std::string> hostname;
  std::optional<flasher_core::provision::TailscaleConfig> tailscale;
  std::optional<flasher_core::provision::AccessConfig> access;
  std::optional<flasher_core::provision::EncryptionConfig> encryption;
  bool fight_mode = false;
  std::optional<flasher_core::provision::RestoreChoice> restore;
  std::optional<flasher_core::provision::CloudEnrollment> cloud_enroll;
  flasher_core::provision::InitFormat init_format = flasher_core::provision::InitFormat::FirstRun;

  bool operator==(const FlashRequest&) const = default;
};

// Figures for the telemetry event.
struct FlashTiming {
  std::optional<std::uint64_t> decompress_ms;  // only when this job decompressed
  std::uint64_t image_bytes = 0;
  bool compressed = false;
};

// Everything the "flash" telemetry event is made of, handed over once when the job ends.
struct FlashJobRecord {
  std::string job_id;
  std::chrono::steady_clock::time_point started;
  platform::Result<flasher_core::velmorad::VelmoradOutcome> result;
  bool cancelled = false;  // cancel_job when the job ended
  PhaseLog::Contents log;
  flasher_core::provision::ProvisionSummary summary;
  FlashTiming timing;
};

// What a USB board write gets (the board writer fills the timing itself).
struct UsbFlashRequest {
  std::string image_path;
  std::string target;
  SharedSink sink;
  flasher_core::provision::ProvisionConfig config;
  CancelFlag cancel_worker;
  FlashTiming* timing;
};

// The job's collaborators; the defaults are the product's, tests replace some.
struct FlashJobServices {
  std::function<platform::Result<std::string>(const flasher_core::provision::RestoreChoice&)> read_backup;
  std::function<asio::awaitable<platform::Result<flasher_core::provision::VelmoradUpdate>>(std::string suite)>
      fetch_velmorad;
  std::function<asio::awaitable<platform::Result<std::vector<devices::BlockDevice>>>()> list_disks;
  std::function<asio::awaitable<platform::Result<std::optional<flasher_core::velmorad::VelmoradOutcome>>>(
      UsbFlashRequest)>
      flash_usb_board;
  HelperLaunchOptions launch = default_helper_launch_options();
  // Records the telemetry event; never fails the job.
  std::function<void(const FlashJobRecord&)> record;
  // How long an aborted job waits for its helper to end.
  std::chrono::milliseconds abort_wait{5000};
  // How often the job looks whether its helper has ended.
  std::chrono::milliseconds poll{100};
};

FlashJobServices default_flash_job_services();

// The job; `emit` carries progress events to the window.
asio::awaitable<platform::Result<flasher_core::velmorad::VelmoradOutcome>> run_flash_job(
    FlasherState state, FlashRequest request, EventEmitter emit,
    FlashJobServices services = default_flash_job_services());

}  // namespace flasher_ops::flash
