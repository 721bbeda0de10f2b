// The flash_image wrapper. It adds no check, default or conversion of its own: the job gets
// exactly what the front end sent, decoded.
#include "dispatcher/flash_image_command.hpp"

#include "flasher_core/provision/record_json.hpp"
#include "platform_core/try.hpp"

namespace velmora_flasher::dispatcher {
namespace provision = flasher_core::provision;

// Turns the front end's arguments into the flash job's request, and the job's result into a reply.
// TRY leaves at the first argument that fails, so with both targetDisk and wifi malformed the
// answer names targetDisk, and a half-filled request is never returned. The order of these
// statements therefore decides which message the operator sees.
platform::Result<FlashImageArgs> decode_flash_image_args(const CommandArgs& args) {
  FlashImageArgs out;
  out.job_id = TRY(args.text("jobId"));
  out.image_path = TRY(args.text("imagePath"));
  out.target_disk = TRY(args.text("targetDisk"));
  out.wifi = TRY(args.optional_record("wifi", provision::read_wifi_config));
  out.hostname = TRY(args.optional_text("hostname"));
  out.tailscale = TRY(args.optional_record("tailscale", provision::read_tailscale_config));
  out.access = TRY(args.optional_record("access", provision::read_access_config));
  out.encryption = TRY(args.optional_record("encryption", provision::read_encryption_config));
  out.fight_mode = TRY(args.boolean("fightMode"));
  out.restore = TRY(args.optional_record("restore", provision::read_restore_choice));
  out.cloud_enroll = TRY(args.optional_record("cloudEnroll", provision::read_cloud_enrollment));
  out.init_format = TRY(args.init_format("initFormat"));
  return out;
}

// The error is checked first because the result may be dereferenced only when it holds a value.
Reply flash_image_reply(platform::Result<flasher_core::velmorad::VelmoradOutcome> job_result) {
  if (!job_result) return std::unexpected(std::move(job_result.error()));
  return flasher_core::velmorad::velmorad_outcome_to_json(*job_result);
}

}  // namespace velmora_flasher::dispatcher
