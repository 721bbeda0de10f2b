// The strict reader of the daemon package outcome: the string "builtIn", or an object with
// the single member "added" or "skipped" holding a string.
#pragma once

#include <string_view>

#include <flasher_core/velmorad/outcome.hpp>
#include <platform_core/result.hpp>
#include <platform_json/read.hpp>
#include <platform_json/value.hpp>

namespace flasher_core::velmorad {

platform::json::Read<VelmoradOutcome> read_velmorad_outcome(const platform::json::Value& value);
platform::Result<VelmoradOutcome> parse_velmorad_outcome(std::string_view text);

}  // namespace flasher_core::velmorad
