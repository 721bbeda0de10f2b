// The flash_image wrapper. It adds no check, default or conversion of its own: the job gets
// exactly what the front end sent, decoded.
#include "dispatcher/flash_image_command.hpp"

#include "flasher_core/provision/record_json.hpp"

namespace velmora_flasher::dispatcher {
namespace provision = flasher_core::provision;

platform::Result<FlashImageArgs> decode_flash_image_args(const CommandArgs& args) {
  FlashImageArgs out;
  // Each step stores its value or ends the decoding with its failure.
  auto take = [](auto& target, auto result) -> platform::Status {
    if (!result) return std::unexpected(std::move(result.error()));
    target = std::move(*result);
    return {};
  };
  platform::Status status;
  if ((status = take(out.job_id, args.text("jobId"))) &&
      (status = take(out.image_path, args.text("imagePath"))) &&
      (status = take(out.target_disk, args.text("targetDisk"))) &&
      (status = take(out.wifi, args.optional_record("wifi", provision::read_wifi_config))) &&
      (status = take(out.hostname, args.optional_text("hostname"))) &&
      (status = take(out.tailscale, args.optional_record("tailscale", provision::read_tailscale_config))) &&
      (status = take(out.access, args.optional_record("access", provision::read_access_config))) &&
      (status = take(out.encryption, args.optional_record("encryption", provision::read_encryption_config))) &&
      (status = take(out.fight_mode, args.boolean("fightMode"))) &&
      (status = take(out.restore, args.optional_record("restore", provision::read_restore_choice))) &&
      (status = take(out.cloud_enroll, args.optional_record("cloudEnroll", provision::read_cloud_enrollment))) &&
      (status = take(out.init_format, args.init_format("initFormat")))) {
    return out;
  }
  return std::unexpected(std::move(status.error()));
}

Reply flash_image_reply(platform::Result<flasher_core::velmorad::VelmoradOutcome> job_result) {
  if (!job_result) return std::unexpected(std::move(job_result.error()));
  return flasher_core::velmorad::velmorad_outcome_to_json(*job_result);
}

}  // namespace velmora_flasher::dispatcher
