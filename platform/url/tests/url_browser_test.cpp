// Our parser against an independent implementation of the same standard: Node's URL class
// reads every input of a corpus of tricky URLs, and each href (or refusal) must be ours.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform_testing/tool_run.hpp"
#include "platform_url/url.hpp"

namespace {

using namespace std::string_view_literals;

// Adjacent literals keep a hex escape from swallowing the digits after it.
const std::string_view corpus[] = {
    // IPv4 in every form a browser accepts, and the near misses.
    "http://0x7f.1/"sv, "http://0x7F000001/"sv, "http://017700000001/"sv, "http://127.1/"sv, "http://127.0.1/"sv,
    "http://1.2.3.4./"sv, "http://1.2.3.4../"sv, "http://0x/"sv, "http://0x.0x.0/"sv, "http://09/"sv,
    "http://0xg/"sv, "http://4294967295/"sv, "http://4294967296/"sv, "http://1.2.3.256/"sv, "http://1.2.65535/"sv,
    "http://1.2.65536/"sv, "http://1.2.3.09/"sv, "http://foo.09/"sv, "http://foo.0x4/"sv, "http://foo.1/"sv,
    "http://1.2.3.4.5/"sv, "http://%30x7f.1/"sv, "http://\uff11\uff12\uff17.\uff10.\uff10.\uff11/"sv,
    "http://127.0.0.1%2e/"sv, "http://0..0x300/"sv, "http://256.256.256.256/"sv, "http://999999999999999999999/"sv,
    "http://0x100000000/"sv, "http://00000000000000000000000000000001/"sv, "http://1.0x/"sv, "http://.1/"sv,
    "http://1./"sv, "http://1.2.3.4:80/"sv,
    // IPv6.
    "http://[::1]/"sv, "http://[::]/"sv, "http://[0:0:0:0:0:0:0:1]/"sv, "http://[1:0:0:2::3:0]/"sv,
    "http://[::ffff:1.2.3.4]/"sv, "http://[::1.2.3.4]/"sv, "http://[1::1.2.3.4]/"sv, "http://[::1.2.3.]/"sv,
    "http://[::1.2.3.04]/"sv, "http://[::1.2.3.4.5]/"sv, "http://[1:2:3:4:5:6:7::]/"sv,
    "http://[1:2:3:4:5:6:7:8]/"sv, "http://[::1:2:3:4:5:6:7]/"sv, "http://[:1]/"sv, "http://[1:]/"sv,
    "http://[12345::]/"sv, "http://[::%31]/"sv, "http://[::1]x/"sv, "http://[::1]:80/"sv, "http://[::1]:8080/"sv,
    "sc://[::1]/"sv, "sc://[::1/"sv, "http://[1:0::]/"sv, "http://[0:1:0:1:0:1:0:1]/"sv,
    "http://[1:0:0:1:0:0:0:1]/"sv, "http://[1:2:3:4:5:6:1.2.3.4]/"sv, "http://[1:2:3:4:5:6:7:1.2.3.4]/"sv,
    "http://[::1.2.3.4x]/"sv, "http://[A:B::C]/"sv, "http://[::1]]/"sv, "http://[[::1]/"sv, "http://[]/"sv,
    // Percent-encoding in every component.
    "http://h/%zz"sv, "http://h/%2"sv, "http://h/%C3%A9"sv, "http://h/\u00e9?\u00e9#\u00e9"sv,
    "http://h/?q=a b'c"sv, "sc://h/?q=a b'c"sv, "http://h/#a b`c<>"sv, "http://h/a\"b"sv, "http://h/{}|^`"sv,
    "http://h/?{}|^`\"#"sv, "http://h%2ex/"sv, "http://%41.com/"sv, "http://ex%61mple.com/"sv, "http://a%2Fb/"sv,
    "http://a%25b/"sv, "http://a%zzb/"sv, "http://%E2%98%83/"sv, "http://%ef%bc%85/"sv, "http://h/%%41"sv,
    "http://h/a%2fb"sv, "sc://h/%zz?%zz#%zz"sv, "http://h/?a=%"sv, "http://h/\u2603"sv,
    // International domain names: mapping, ignored characters, A-labels.
    "http://b\u00fccher.example/"sv, "http://B\u00dcCHER.example/"sv, "http://fa\u00df.de/"sv, "http://\ufb01.com/"sv,
    "http://xn--bcher-kva.example/"sv, "http://XN--BCHER-KVA.example/"sv, "http://xn--/"sv, "http://xn--a/"sv,
    "http://xn--ab/"sv, "http://xn--ls8h/"sv, "http://\U0001F4A9.la/"sv, "http://a\u00adb.com/"sv,
    "http://\u4f8b\u3048.\u30c6\u30b9\u30c8/"sv, "http://ab--cd.com/"sv, "http://-x.com/"sv, "http://x-.com/"sv,
    "http://a.b..c/"sv, "http://\uff41\uff42\uff43.com/"sv, "http://a\u3002b/"sv, "http://xn--zca/"sv,
    "http://xn--\u00fc/"sv, "http://\u00fc.xn--/"sv, "http://a_b.com/"sv, "http://\u00fc_x/"sv,
    "http://\u200dx.com/"sv, "http://\u0627\u0031.com/"sv, "http://\u0301a.com/"sv, "http://a\u2024b/"sv,
    "http://\u00fc%/"sv, "http://xn--bcher-kva\u00fc/"sv,
    // Dot segments, as written and percent-encoded, and what only looks like them.
    "http://h/a/./b"sv, "http://h/a/../b"sv, "http://h/a/%2e/b"sv, "http://h/a/%2E%2e/b"sv, "http://h/a/.%2E/b"sv,
    "http://h/a/%2e./b"sv, "http://h/a/.."sv, "http://h/a/."sv, "http://h/.."sv, "http://h/../../x"sv,
    "http://h/a/..%2f/b"sv, "http://h/a/\x05" "2e/c"sv, "http://h/a/b/\x0e%2e/c"sv, "http://h/a/\x0e\x0e/c"sv,
    "http://h/a/\x0e/c"sv, "http://h/a/%\x0e/c"sv, "http://h/a/..."sv, "http://h/a/%2e%2e%2e"sv,
    "http://h/a\\..\\b"sv, "sc://h/a/../b"sv, "sc://h/a\\..\\b"sv, "sc:/a/../b"sv, "sc:a/../b"sv,
    "http://h/a/.%00"sv, "http://h/a/%2e%00"sv, "file:///a/../../b"sv, "http://h/a/.?x"sv, "http://h/a/..#x"sv,
    // Credentials.
    "http://user:pass@h/"sv, "http://user@h/"sv, "http://:pass@h/"sv, "http://@h/"sv, "http://a@b@c/"sv,
    "http://a:b:c@h/"sv, "http://us er@h/"sv, "http://u%40@h/"sv, "http://\u00fc:\u00e9@h/"sv, "sc://@/"sv,
    "sc://user@/"sv, "sc://:@/"sv, "sc://@h/"sv, "http://@/"sv, "http://user:@h/"sv, "sc://u:p@h:1/"sv,
    "file://u@h/"sv, "http://a:b@[::1]:81/"sv, "sc://@:1/"sv, "http://u:p@/"sv, "http://u@:80/"sv,
    "http://a/b@c/"sv, "http://u:p@h@/"sv,
    // Special and non-special schemes, ports and opaque paths.
    "HTTP://H/"sv, "sc://H/"sv, "sc://h:65535/"sv, "sc://h:65536/"sv, "sc://h:0/"sv, "http://h:0/"sv,
    "ws://h:80/"sv, "wss://h:443/"sv, "ftp://h:21/"sv, "http://h:443/"sv, "https://h:80/"sv, "sc:"sv, "sc:/"sv,
    "sc://"sv, "sc:///"sv, "sc://h"sv, "http:h"sv, "http:/h"sv, "http:\\\\h"sv, "sc:\\\\h\\a"sv,
    "javascript:alert(1)"sv, "data:text/plain,a b"sv, "mailto:a@b"sv, "sc://ho st/"sv, "sc://h%zz/"sv,
    "sc://h\u00e9/"sv, "sc://h<>/"sv, "sc://h^/"sv, "sc://h|/"sv, "file:///etc/passwd"sv,
    "file://localhost/x"sv, "file://LOCALHOST/x"sv, "file://h/x"sv, "file:/x"sv, "file:x"sv,
    "file://h:1/x"sv, "http://h:/"sv, "http://h:0080/"sv, "http://h:-1/"sv, "http://h: 80/"sv, "http://h:80a/"sv,
    "sc://h:/"sv, "sc://:/"sv, "a+b-c.d://h/"sv, "1a://h/"sv, "sc:opaque path"sv, "sc:opaque\u00e9"sv,
    "sc:////x"sv, "sc:/.//x"sv, "http://h:65535/"sv, "http://h:65536/"sv,
    // Control characters, white space, tabs and newlines.
    "http://h/\x01"sv, "http://h/?\x7f"sv, "\x01http://h/\x02 "sv, " \thttp://h/ "sv, "http://h\x01/"sv,
    "http://h\x7f/"sv, "sc://h\x01/"sv, "http://h/a\tb"sv, "ht\ntp://h/"sv, "http://h/#\x01"sv, "http://h:8\t0/"sv,
    "http://a\tb/"sv, "http://h/\r\n"sv, "http://h/a b"sv, "sc:a\x01"sv, "http://h\x1f/"sv, "http://h%1f/"sv,
    "http://h%7f/"sv, "http://h%20/"sv, "sc://h%20/"sv,
    // Files, with the drive letters of another system.
    "file:///C:/../x"sv, "file:C|/x"sv, "file://C:/x"sv, "file:.."sv, "file:///a/./b/"sv, "file://h/C:/.."sv,
    "file:///C|/"sv, "file://localhost"sv, "file://"sv, "file:///"sv, "file:?q"sv, "file:#f"sv,
    "http://a%2eb/"sv, "http://%31%32%37.1/"sv, "http://a b:c d@h/"sv, "sc://a\\b/c\\d"sv, "sc://h/./x"sv,
    "http://h/./"sv, "sc:/.//p"sv, "http://[::1]%20/"sv, "http://\u2460.\u2461/"sv, "http://h/a?b#c?d#e"sv,
    "http://h?#"sv, "sc://h?#"sv, "http://h/%2e%2E%2f"sv, "HTTPS://EXAMPLE.COM:443"sv, "wss://h:443/x"sv,
    "http://1.2.3.4./"sv, "http://0x7f.0.0.1./"sv, "http://0.0.0.0/"sv, "http://0/"sv, "http://a.b.c.d.e.f.1/"sv,
    "http://1.2.3.4x/"sv, "http://0x7f.1x/"sv, "http://h/?a=\u00e9"sv, "http://h#\u00e9"sv, "http://%ff/"sv,
    "sc://%ff/"sv, "http://h:8080:90/"sv, "http://[::1]:/"sv, "ws:h"sv, "ftp:/h"sv, "http://\uff38\uff2e--bcher-kva/"sv,
    "http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com/"sv,
    "http://\u00e4aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com/"sv,
    "http://\ufdfa.com/"sv, "http://\u00df\u200c.com/"sv, "http://a\u200cb.com/"sv, "http://\u0661\u0031.com/"sv,
    // NULs, literal and percent-encoded, in hosts and elsewhere.
    "http://a\0b/"sv, "http://evil.example%00.tr\u00fcsted.com/"sv, "http://evil.example\0.tr\u00fcsted.com/"sv,
    "http://127.1%00\u00e9/"sv, "http://%00/"sv, "http://h/%00"sv, "http://h/\0"sv, "sc://a\0b/"sv,
    "http://\u00fc%00/"sv, "http://a%00.com/"sv, "sc://a%00b/"sv, "http://h/?\0#\0"sv, "http://u\0@h/"sv,
};

// Where we knowingly answer otherwise than Node, and why.
struct Difference {
  std::string_view input;
  const char* ours;  // our href, or nullptr for a refusal
  const char* why;
};
const Difference differences[] = {
    // An A-label whose Punycode decodes to ASCII only: refused since Unicode 15.1's UTS #46, and
    // by ICU, which Chromium's parser uses too; Node 20's URL class follows the older rule.
    {"http://xn--zz-/"sv, nullptr, "an A-label of ASCII only"},
    {"http://a.xn--ab-/"sv, nullptr, "an A-label of ASCII only"},
};

std::string run_node(const nlohmann::json& inputs) {
  const char* script =
      "const inputs = JSON.parse(require('fs').readFileSync(0, 'utf8'));"
      "process.stdout.write(JSON.stringify(inputs.map((s) => {"
      "  try { return new URL(s).href; } catch { return null; }"
      "})));";
  auto run = platform::testing::run_tool({"node", "-e", script}, inputs.dump());
  if (run.exit_code != 0) ADD_FAILURE() << "node (installed by scripts/install-deps) did not run: " << run.output;
  return run.output;
}

TEST(UrlParse, AgreesWithAnIndependentBrowserParser) {
  nlohmann::json inputs = nlohmann::json::array();
  for (auto input : corpus) inputs.push_back(std::string(input));
  for (const auto& d : differences) inputs.push_back(std::string(d.input));
  const std::string output = run_node(inputs);
  auto theirs = nlohmann::json::parse(output, nullptr, false);
  ASSERT_TRUE(theirs.is_array() && theirs.size() == inputs.size()) << output;

  for (std::size_t k = 0; k < std::size(corpus); ++k) {
    const auto ours = platform::url::parse(corpus[k]);
    const nlohmann::json& node = theirs[k];
    const std::string shown = nlohmann::json(std::string(corpus[k])).dump();
    if (node.is_null()) {
      EXPECT_FALSE(ours) << shown << ": Node refuses it, we give " << ours->text();
    } else if (!ours) {
      ADD_FAILURE() << shown << ": Node gives " << node.get<std::string>() << ", we refuse it (" << ours.error()
                    << ")";
    } else {
      EXPECT_EQ(ours->text(), node.get<std::string>()) << shown;
    }
  }
  for (std::size_t k = 0; k < std::size(differences); ++k) {
    const auto& d = differences[k];
    const auto ours = platform::url::parse(d.input);
    if (d.ours == nullptr) {
      EXPECT_FALSE(ours) << d.input << " (" << d.why << ")";
    } else {
      ASSERT_TRUE(ours) << d.input << ": " << ours.error();
      EXPECT_EQ(ours->text(), d.ours) << d.input << " (" << d.why << ")";
    }
    // A difference that Node no longer shows belongs in the corpus instead.
    const nlohmann::json& node = theirs[std::size(corpus) + k];
    EXPECT_NE(node.is_null() ? nlohmann::json() : node, d.ours ? nlohmann::json(d.ours) : nlohmann::json())
        << d.input << " now reads the same in Node";
  }
}

}  // namespace
