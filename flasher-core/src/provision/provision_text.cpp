// The provision file's text: compact JSON of the record in strict standard base64.
#include "flasher_core/provision/provision_text.hpp"

#include "flasher_core/provision/record_json.hpp"
#include "platform_base64/base64.hpp"
#include "platform_core/try.hpp"
#include "platform_json/read.hpp"

namespace flasher_core::provision {

// Converts a record to JSON and JSON to base64 in two separate calls, so a writer serializes first
// and encodes the result. decode_provision_text runs both steps backwards in a single call.
std::string serialize_provision_config(const ProvisionConfig& config) { return to_json(config); }

std::string encode_provision_base64(std::string_view json) { return platform::base64::encode(json); }

platform::Result<ProvisionConfig> provision_config_from_json(std::string_view json) {
  return platform::json::read_text(json, read_provision_config);
}

platform::Result<ProvisionConfig> decode_provision_text(std::string_view text) {
  // Separate step labels let the error tell broken base64 from JSON that doesn't fit the record.
  auto bytes = TRY_STEP("Failed to decode provision config", platform::base64::decode_to_string(text));
  return TRY_STEP("Failed to parse provision config", provision_config_from_json(bytes));
}

}  // namespace flasher_core::provision
