// The provision text: the content of the provision file handed to the flash helper, the
// record's compact JSON in strict standard base64 on one line.
#pragma once

#include <string>
#include <string_view>

#include "flasher_core/provision/records.hpp"
#include "platform_core/result.hpp"

namespace flasher_core::provision {

// The record's JSON text: all ten keys, in order, absent values as null. Cannot fail.
std::string serialize_provision_config(const ProvisionConfig& config);
// Standard base64 with padding, one line. Cannot fail.
std::string encode_provision_base64(std::string_view json);
// Strict base64, then the JSON reader. The caller trims white space from both ends first.
// "Failed to decode provision config: {reason}" / "Failed to parse provision config: {reason}".
platform::Result<ProvisionConfig> decode_provision_text(std::string_view text);
// The record from JSON bytes; the reader's message ends with " at line L column C".
platform::Result<ProvisionConfig> provision_config_from_json(std::string_view json);

}  // namespace flasher_core::provision
