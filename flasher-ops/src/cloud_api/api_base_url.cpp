// The cloud API's base URL; the environment can point the application at another deployment.
#include "flasher_ops/cloud_api/api_base_url.hpp"

#include <cstdlib>

#include "platform_utf8/utf8.hpp"

#ifndef VELMORA_DEFAULT_API_URL
#define VELMORA_DEFAULT_API_URL "https://api.velmora.cloud"
#endif

namespace flasher_ops::cloud_api {
namespace {

bool valid_utf8(std::string_view text) { return platform::utf8::is_valid(text); }

}  // namespace

std::string_view default_api_base_url() { return VELMORA_DEFAULT_API_URL; }

std::string api_base_url() {
  const char* raw = std::getenv("VELMORA_API_URL");
  if (raw != nullptr && valid_utf8(raw)) {
    std::string_view value = platform::utf8::trim_white_space(raw);
    while (!value.empty() && value.back() == '/') value.remove_suffix(1);
    if (!value.empty()) return std::string(value);
  }
  return std::string(default_api_base_url());
}

}  // namespace flasher_ops::cloud_api
