// The WiFi country this computer is probably in, guessed from its locale ("en_US.UTF-8" → US).
#pragma once

#include <optional>
#include <string>

namespace flasher_ops::wifi {

// From LANG, or LC_ALL when LANG is unset or not UTF-8: two upper-case letters, or nothing.
// Read at each call.
std::optional<std::string> country_from_locale();

}  // namespace flasher_ops::wifi
