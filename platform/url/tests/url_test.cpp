// URLs read as a browser reads them: a table of inputs with the href they give or the fault.
#include "platform_url/url.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::string_view_literals;

struct Case {
  std::string_view input;
  const char* href;  // or the description of the fault
  bool ok = true;
};

TEST(UrlParse, GivesTheHrefABrowserGives) {
  const Case cases[] = {
      {"http://velmora-01.local", "http://velmora-01.local/"},
      {"  HTTP://Velmora-01.LOCAL:80/a/./b/../c?x=1 2#frag ment\n", "http://velmora-01.local/a/c?x=1%202#frag%20ment"},
      {"https://example.com:443/", "https://example.com/"},
      {"http://10.42.0.1:8080", "http://10.42.0.1:8080/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://017700000001/", "http://127.0.0.1/"},
      {"http://192.168.4.17./x", "http://192.168.4.17/x"},
      {"http://[::1]:9000/", "http://[::1]:9000/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:192.168.1.1]/", "http://[::ffff:c0a8:101]/"},
      {"http://user:p@ss@host/", "http://user:p%40ss@host/"},
      {"http:\\\\host\\a\\b", "http://host/a/b"},
      {"http:////host/x", "http://host/x"},
      {"http://h%41st/", "http://hast/"},
      {"http://bücher.example/", "http://xn--bcher-kva.example/"},
      {"http://host/%2e%2E/a/..", "http://host/"},
      // Only ".", ".." and their "%2e" spellings are dot segments; a control character is not a
      // case variant of "%" or ".".
      {"http://h/a/\x05" "2e/c", "http://h/a/%052e/c"},
      {"http://h/a/b/\x0e%2e/c", "http://h/a/b/%0E%2e/c"},
      {"http://h/a/\x0e\x0e/c", "http://h/a/%0E%0E/c"},
      {"http://h/a/.%2E/b", "http://h/b"},
      {"http://host/a b<c>", "http://host/a%20b%3Cc%3E"},
      {"http://host?q='x'", "http://host/?q=%27x%27"},
      {"mailto:ops@velmora.one", "mailto:ops@velmora.one"},
      {"velmora-01.local:8080", "velmora-01.local:8080"},
      {"foo://Host/A", "foo://Host/A"},
      {"file:///etc/hostname", "file:///etc/hostname"},
      {"file://localhost/etc", "file:///etc"},
      {"http://a\tb\n.c/", "http://ab.c/"},
      {"http://host:00080/", "http://host/"},
      // Faults.
      {"velmora-01.local", "relative URL without a base", false},
      {"", "relative URL without a base", false},
      {"/healthz", "relative URL without a base", false},
      {"1http://host/", "relative URL without a base", false},
      {"http://", "empty host", false},
      {"http://:80/", "empty host", false},
      {"http://user@/", "empty host", false},
      {"http://host:65536/", "invalid port number", false},
      {"http://host:8a/", "invalid port number", false},
      {"http://host:99999999999999999999/", "invalid port number", false},
      {"http://256.0.0.1/", "invalid IPv4 address", false},
      {"http://1.2.3.4.5/", "invalid IPv4 address", false},
      {"http://0x100000000/", "invalid IPv4 address", false},
      {"http://[::1/", "invalid IPv6 address", false},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address", false},
      {"http://[1::2::3]/", "invalid IPv6 address", false},
      {"http://ho st/", "invalid domain character", false},
      {"http://ho%25st/", "invalid domain character", false},
      {"http://a<b/", "invalid domain character", false},
      {"http://\xff\xfe/", "invalid international domain name", false},
      // A host is never cut short: a NUL, literal or encoded, is refused wherever it stands.
      {"http://evil.example%00.tr\u00fcsted.com/", "invalid domain character", false},
      {"http://evil.example\0.tr\u00fcsted.com/"sv, "invalid domain character", false},
      {"http://127.1%00\u00e9/", "invalid domain character", false},
      {"http://a%00b/", "invalid domain character", false},
      // Labels in Punycode are checked, not only lower-cased.
      {"http://xn--/", "invalid international domain name", false},
      {"http://xn--a.example/", "invalid international domain name", false},
      {"http://XN--BCHER-KVA.example/", "http://xn--bcher-kva.example/"},
      {"http://\U0001F4A9.la/", "http://xn--ls8h.la/"},
      // "@" needs a host after it, in any scheme.
      {"sc://@/", "empty host", false},
      {"sc://:@/", "empty host", false},
      {"sc://@h/", "sc://h/"},
  };
  for (const auto& c : cases) {
    auto parsed = platform::url::parse(c.input);
    if (c.ok) {
      ASSERT_TRUE(parsed) << c.input << ": " << parsed.error();
      EXPECT_EQ(parsed->text(), c.href) << c.input;
    } else {
      ASSERT_FALSE(parsed) << c.input << " gave " << parsed->text();
      EXPECT_EQ(parsed.error(), c.href) << c.input;
    }
  }
}

TEST(UrlParse, KeepsThePartsApart) {
  auto url = platform::url::parse("http://op:secret@Velmora-01.local:8080/api?x#y");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->username, "op");
  EXPECT_EQ(url->password, "secret");
  EXPECT_EQ(url->host, "velmora-01.local");
  EXPECT_EQ(url->port, 8080);
  EXPECT_EQ(url->path, "/api");
  EXPECT_EQ(url->query, "x");
  EXPECT_EQ(url->fragment, "y");
  // A host replaced by an address keeps everything else.
  url->host = "192.168.4.17";
  EXPECT_EQ(url->text(), "http://op:secret@192.168.4.17:8080/api?x#y");
  EXPECT_FALSE(platform::url::parse("mailto:x")->host);
}

}  // namespace
