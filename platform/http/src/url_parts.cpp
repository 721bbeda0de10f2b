// Host extraction through libcurl's URL parser, the loopback test and path segments.
#include "platform_http/url_parts.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <platform_utf8/ascii_case.hpp>

namespace platform::http {
namespace {

// Takes the host out of a URL with libcurl's parser, decides whether a host is loopback and
// escapes text into one path segment. is_loopback_host compares exact lower-case text with IPv6 in
// brackets, which is the form url_host returns, so a raw host should pass through url_host first.
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

bool is_loopback_ipv4(std::string_view host) {
  // Four decimal parts, the first 127; libcurl has already normalised shorter forms ("127.1").
  int parts = 0;
  int first = -1;
  while (!host.empty()) {
    auto dot = host.find('.');
    auto part = host.substr(0, dot);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars must consume the whole part, so "1x" fails, and an unsigned target also refuses a
    // minus sign.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value > 255) return false;
    if (parts == 0) first = static_cast<int>(value);
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
    // Reached by a trailing dot, as in "127.0.0.1.", which is refused.
    if (host.empty()) return false;
  }
  return parts == 4 && first == 127;
}

}  // namespace

std::optional<std::string> url_host(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return std::nullopt;
  std::string out = platform::utf8::ascii_lower(host);
  // out holds its own copy by now.
  curl_free(host);
  if (out.empty()) return std::nullopt;
  return out;
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "[::1]" || is_loopback_ipv4(host);
}

std::string path_segment(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // ".." becomes "%2E%2E", while "a.b" keeps its dot.
  const bool dots_only = text == "." || text == "..";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // The range test escapes bytes from 0x80 up whatever the locale says: 0xC3 becomes "%C3".
    const bool unreserved = std::isalnum(c) != 0 && c < 0x80;
    if (!dots_only && (unreserved || c == '-' || c == '.' || c == '_' || c == '~')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

}  // namespace platform::http
