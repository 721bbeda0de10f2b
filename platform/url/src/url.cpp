// The URL parser without a base URL, and the serialiser. It follows the standard's state
// machine in the form of a few scans, since there is never a base to resolve against.
#include "platform_url/url.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "host.hpp"
#include "percent_encode.hpp"
#include "platform_core/try.hpp"
#include "platform_utf8/ascii_case.hpp"

namespace platform::url {
namespace {

using detail::EncodeSet;
using detail::percent_encode;

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return default_port(scheme).has_value() || scheme == "file";
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Leading and trailing C0 controls and spaces go, and so does every tab and newline.
std::string clean(std::string_view input) {
  auto edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && edge(input.front())) input.remove_prefix(1);
  while (!input.empty() && edge(input.back())) input.remove_suffix(1);
  std::string out;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Case folds ASCII letters only: folding any other byte would make, say, a control character
// equal to "%" or ".".
using platform::utf8::ascii_iequals;

bool single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// "C:" or "C|": file URLs keep such a first segment as a drive letter on every system.
bool drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }

// A path after the authority (or the scheme), with "." and ".." segments resolved. In a file
// URL a first segment that is a drive letter is written with ":" and ".." never removes it.
std::string parse_path(std::string_view input, bool special, bool file) {
  std::vector<std::string> segments;
  if (input.empty()) return special ? "/" : "";
  // The leading separator belongs to no segment.
  if (input.front() == '/' || (special && input.front() == '\\')) input.remove_prefix(1);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < input.size() && input[end] != '/' && !(special && input[end] == '\\')) ++end;
    std::string_view segment = input.substr(start, end - start);
    const bool last = end >= input.size();
    if (double_dot(segment)) {
      const bool drive = file && segments.size() == 1 && drive_letter(segments[0]);
      if (!segments.empty() && !drive) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      percent_encode(encoded, segment, EncodeSet::path);
      if (file && segments.empty() && drive_letter(encoded)) encoded[1] = ':';
      segments.push_back(std::move(encoded));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

}  // namespace

bool Url::special() const { return is_special(scheme); }

std::string Url::text() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (path.starts_with("//")) {
    out += "/.";  // keeps a path that starts with "//" from reading as an authority
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

platform::Result<Url> parse(std::string_view raw) {
  const std::string input = clean(raw);
  std::string_view rest = input;
  Url url;

  // Scheme.
  std::size_t colon = 0;
  if (rest.empty() || !is_alpha(rest[0])) return platform::fail("relative URL without a base");
  while (colon < rest.size() && (is_alpha(rest[colon]) || is_digit(rest[colon]) || rest[colon] == '+' ||
                                 rest[colon] == '-' || rest[colon] == '.')) {
    ++colon;
  }
  if (colon >= rest.size() || rest[colon] != ':') return platform::fail("relative URL without a base");
  url.scheme = platform::utf8::ascii_lower(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);
  const bool special = url.special();

  // Fragment and query come off the end first: neither can hold the other's marker before it.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment.emplace();
    percent_encode(*url.fragment, rest.substr(hash + 1), EncodeSet::fragment);
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    url.query.emplace();
    percent_encode(*url.query, rest.substr(question + 1), special ? EncodeSet::special_query : EncodeSet::query);
    rest = rest.substr(0, question);
  }

  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  if (url.scheme == "file") {
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      rest.remove_prefix(2);
      has_authority = true;
    } else {
      url.host = "";
    }
  } else if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority && url.scheme == "file") {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    // A drive letter where the host would be ("file://C:/x") starts the path; the host is empty.
    if (drive_letter(rest.substr(0, end))) {
      url.host = "";
      has_authority = false;
    }
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    bool credentials = false;
    if (auto at = authority.rfind('@'); at != std::string_view::npos && url.scheme != "file") {
      credentials = true;
      std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      auto split = userinfo.find(':');
      percent_encode(url.username, userinfo.substr(0, split), EncodeSet::userinfo);
      if (split != std::string_view::npos) percent_encode(url.password, userinfo.substr(split + 1), EncodeSet::userinfo);
    }
    // The port follows the last ":" outside brackets.
    std::string_view host_text = authority;
    std::optional<std::string_view> port_text;
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') in_brackets = true;
      if (authority[i] == ']') in_brackets = false;
      if (authority[i] == ':' && !in_brackets) {
        host_text = authority.substr(0, i);
        port_text = authority.substr(i + 1);
        break;
      }
    }
    if (url.scheme == "file") {
      if (port_text) return platform::fail("invalid port number");
      if (host_text.empty()) {
        url.host = "";
      } else {
        auto host = TRY(detail::parse_host(host_text, true));
        url.host = host == "localhost" ? "" : host;
      }
    } else {
      if (host_text.empty()) {
        if (special) return platform::fail("empty host");
        // "@" with nothing after it, even with empty credentials, leaves the host missing.
        if (port_text || credentials) return platform::fail("empty host");
        url.host = "";
      } else {
        url.host = TRY(detail::parse_host(host_text, special));
      }
      if (port_text && !port_text->empty()) {
        if (!std::ranges::all_of(*port_text, is_digit)) return platform::fail("invalid port number");
        unsigned long value = 0;
        auto digits = port_text->substr(std::min(port_text->find_first_not_of('0'), port_text->size() - 1));
        if (digits.size() > 5) return platform::fail("invalid port number");
        std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (value > 65535) return platform::fail("invalid port number");
        if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
      }
    }
  }

  if (special || url.host || rest.starts_with('/')) {
    url.path = parse_path(rest, special, url.scheme == "file");
  } else {
    percent_encode(url.path, rest, EncodeSet::c0_control);  // an opaque path
  }
  return url;
}

}  // namespace platform::url
