// Hosts as libcurl reads them, which of them are this computer, and path segments.
#include "platform_http/url_parts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using platform::http::is_loopback_host;
using platform::http::path_segment;
using platform::http::url_host;

TEST(UrlHost, ReadsTheHostTheConnectionWillGoTo) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
    bool loopback;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1", "127.0.0.1", true},
      {"http://127.9.8.7/", "127.9.8.7", true},
      {"http://127.1/", "127.0.0.1", true},
      {"http://LOCALHOST:1/x", "localhost", true},
      {"http://[::1]:9/", "[::1]", true},
      // What only looks like this computer.
      {"http://127.0.0.1.example.com/", "127.0.0.1.example.com", false},
      {"http://localhost.example.com/", "localhost.example.com", false},
      {"http://127.0.0.1@example.com/", "example.com", false},
      {"http://example.com#@127.0.0.1/", "example.com", false},
      {"http://128.0.0.1/", "128.0.0.1", false},
      {"http://[::2]/", "[::2]", false},
      {"https://api.velmora.cloud", "api.velmora.cloud", false},
      {"not a url", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto host = url_host(c.url);
    EXPECT_EQ(host, c.host) << c.url;
    // The && keeps an empty optional from being dereferenced; a URL without a host counts as not
    // loopback.
    EXPECT_EQ(host && is_loopback_host(*host), c.loopback) << c.url;
  }
  EXPECT_FALSE(is_loopback_host("127.0.0"));
  EXPECT_FALSE(is_loopback_host("127.0.0.256"));
  EXPECT_FALSE(is_loopback_host("127.0.0.1."));
}

TEST(PathSegment, KeepsUnreservedBytesAndEncodesTheRest) {
  EXPECT_EQ(path_segment("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(path_segment("a b/c?d#e%f"), "a%20b%2Fc%3Fd%23e%25f");
  EXPECT_EQ(path_segment("\xC3\xA9"), "%C3%A9") << "UTF-8 bytes one by one";
  EXPECT_EQ(path_segment(""), "");
  // A segment of one or two dots alone has a special meaning in URL paths, so its dots are encoded
  // although they are unreserved; "..." and "../x" keep theirs.
  EXPECT_EQ(path_segment("."), "%2E");
  EXPECT_EQ(path_segment(".."), "%2E%2E");
  EXPECT_EQ(path_segment("..."), "...");
  EXPECT_EQ(path_segment("../x"), "..%2Fx");
}

}  // namespace
