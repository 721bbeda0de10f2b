// The cloud API's base URL: VELMORA_API_URL when set (trimmed, without trailing "/"), else
// the built-in address. Read at every call, so a changed environment is seen at once.
#include "backup/cloud_base.hpp"

#include <cstdlib>
#include <string_view>

namespace flasher_ops::backup {

namespace {
constexpr std::string_view built_in_api_base = "https://api.velmora.one";
}

std::string cloud_api_base() {
  const char* env = std::getenv("VELMORA_API_URL");
  if (env) {
    std::string_view v(env);
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!v.empty() && space(v.front())) v.remove_prefix(1);
    while (!v.empty() && space(v.back())) v.remove_suffix(1);
    while (!v.empty() && v.back() == '/') v.remove_suffix(1);
    if (!v.empty()) return std::string(v);
  }
  return std::string(built_in_api_base);
}

}  // namespace flasher_ops::backup
