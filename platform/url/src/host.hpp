// Hosts of URLs: domains (international ones through IDNA), IPv4 in all the forms browsers
// accept, IPv6, and the opaque hosts of non-special URLs.
#pragma once

#include <string>
#include <string_view>

#include "platform_core/result.hpp"

namespace platform::url::detail {

// The serialised host, or the parser's description of the fault.
platform::Result<std::string> parse_host(std::string_view input, bool special);

}  // namespace platform::url::detail
