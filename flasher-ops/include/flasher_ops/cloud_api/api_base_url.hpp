// The base URL of the fleet cloud's API: VELMORA_API_URL when it holds something, else the
// built-in one (a build setting, VELMORA_DEFAULT_API_URL).
#pragma once

#include <string>
#include <string_view>

namespace flasher_ops::cloud_api {

// The built-in base URL, an https URL without a path.
std::string_view default_api_base_url();

// Read at each call: VELMORA_API_URL trimmed of white space and of every trailing "/"; unset,
// not UTF-8 or empty after trimming gives the built-in URL. Never fails.
std::string api_base_url();

}  // namespace flasher_ops::cloud_api
