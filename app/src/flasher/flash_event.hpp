// The "flash" telemetry event made from what a flash job left behind.
#pragma once

#include <chrono>

#include "flasher_ops/flash/flash_job.hpp"
#include "telemetry/job_events.hpp"

namespace velmora_flasher::flasher {

telemetry::FlashEvent flash_event(const flasher_ops::flash::FlashJobRecord& record, std::string_view app_version,
                                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace velmora_flasher::flasher
