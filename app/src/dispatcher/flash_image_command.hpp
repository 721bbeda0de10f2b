// The flash_image command: its twelve arguments decoded with the provisioning records' readers,
// handed to the flash job unchanged, and the job's outcome as the answer.
#pragma once

#include "dispatcher/command_args.hpp"
#include "dispatcher/command_table.hpp"
#include "flasher_core/provision/records.hpp"
#include "flasher_core/velmorad/outcome.hpp"
#include "flasher_ops/flash/flash_job.hpp"
#include "platform_core/result.hpp"

namespace velmora_flasher::dispatcher {

// The twelve arguments, in the form the flash job takes them.
using FlashImageArgs = flasher_ops::flash::FlashRequest;

// Decodes in the order of the request's fields; the first failure is the answer.
platform::Result<FlashImageArgs> decode_flash_image_args(const CommandArgs& args);

// The answer for the job's result: the outcome's JSON form, or the job's message unchanged.
Reply flash_image_reply(platform::Result<flasher_core::velmorad::VelmoradOutcome> job_result);

}  // namespace velmora_flasher::dispatcher
