// JSON forms of the settings record: the value used to apply a patch, the compact text of the
// command replies and the pretty text of settings.json, plus the one strict reader for all of them.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform_core/result.hpp"
#include "platform_json/read.hpp"
#include "settings/settings_record.hpp"

namespace velmora_flasher::settings {

// All 26 keys in record order; absent optional values are null.
nlohmann::ordered_json settings_to_json(const Settings& settings);
// The reply form: no whitespace at all.
std::string settings_to_compact_text(const Settings& settings);
// The settings.json form: two-space indent, no line break after the closing brace.
std::string settings_to_pretty_text(const Settings& settings);

// An object (exact keys, unknown ones skipped, missing ones defaulted) or an array of at most
// 26 values in key order. null only where the key is optional.
platform::json::Read<Settings> read_settings_value(const platform::json::Value& value);
// Strict text: duplicate keys, trailing text and nesting deeper than 128 are refused.
platform::Result<Settings> settings_from_text(std::string_view text);
// An already parsed value, such as a patched object; the message carries no position.
platform::Result<Settings> settings_from_json(const nlohmann::json& value);

}  // namespace velmora_flasher::settings
