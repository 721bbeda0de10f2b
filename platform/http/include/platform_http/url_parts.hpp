// Parts of URLs: which computer a URL leads to, as libcurl itself will read it (a check made
// with another parser could pass a URL that libcurl then sends elsewhere), and text made safe
// to stand as one segment of a path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

// The host of an absolute URL in lower case (an IPv6 address in brackets, an IPv4 address in
// its dotted form), or nothing when the URL cannot be read or has no host.
std::optional<std::string> url_host(std::string_view url);

// Whether a host names this computer's loopback interface: "localhost", 127.0.0.0/8 or [::1].
// libcurl answers "localhost" itself, without asking a name server.
bool is_loopback_host(std::string_view host);

// `text` as one path segment: every byte other than ASCII letters, digits, "-", ".", "_" and
// "~" percent-encoded (upper-case hex). A segment that is "." or ".." is encoded whole, so that
// it cannot step out of the path it is put into.
std::string path_segment(std::string_view text);

}  // namespace platform::http
