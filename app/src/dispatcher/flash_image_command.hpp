// The flash_image command: its twelve arguments decoded with the provisioning records' readers,
// handed to the flash job unchanged, and the job's outcome as the answer.
#pragma once

#include <optional>
#include <string>

#include "dispatcher/command_args.hpp"
#include "dispatcher/command_table.hpp"
#include "flasher_core/provision/records.hpp"
#include "flasher_core/velmorad/outcome.hpp"
#include "platform_core/result.hpp"

namespace velmora_flasher::dispatcher {

struct FlashImageArgs {
  std::string job_id;
  std::string image_path;
  std::string target_disk;  // a block device path, or "usb:" and a board id
  std::optional<flasher_core::provision::WifiConfig> wifi;
  std::optional<std::string> hostname;
  std::optional<flasher_core::provision::TailscaleConfig> tailscale;
  std::optional<flasher_core::provision::AccessConfig> access;
  std::optional<flasher_core::provision::EncryptionConfig> encryption;
  bool fight_mode = false;
  std::optional<flasher_core::provision::RestoreChoice> restore;
  std::optional<flasher_core::provision::CloudEnrollment> cloud_enroll;
  flasher_core::provision::InitFormat init_format = flasher_core::provision::InitFormat::FirstRun;

  bool operator==(const FlashImageArgs&) const = default;
};

// Decodes in the order of the fields above; the first failure is the answer.
platform::Result<FlashImageArgs> decode_flash_image_args(const CommandArgs& args);

// The answer for the job's result: the outcome's JSON form, or the job's message unchanged.
Reply flash_image_reply(platform::Result<flasher_core::velmorad::VelmoradOutcome> job_result);

}  // namespace velmora_flasher::dispatcher
