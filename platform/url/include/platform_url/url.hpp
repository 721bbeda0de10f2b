// URLs parsed the way browsers parse them (the WHATWG URL Standard), without a base URL: the
// text a person types or a peer reports becomes the same URL a browser would request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform_core/result.hpp"

namespace platform::url {

struct Url {
  std::string scheme;  // lower case, without the ":"
  std::string username;
  std::string password;
  // The serialised host: a lower-case ASCII domain, dotted-decimal IPv4, "[...]" IPv6, or an
  // opaque host of a non-special URL; none for URLs without an authority.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;                   // serialised: "/a/b", or an opaque path
  std::optional<std::string> query;    // without the "?"
  std::optional<std::string> fragment; // without the "#"

  // http, https, ws, wss, ftp and file.
  bool special() const;
  // The serialised URL ("href").
  std::string text() const;
};

// Fails with a short description of what is wrong, such as "relative URL without a base",
// "empty host", "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
// "invalid domain character" or "invalid international domain name".
platform::Result<Url> parse(std::string_view input);

}  // namespace platform::url
