// The drone's Tailscale endpoints against a fake daemon: replies read leniently but strictly
// typed, the exact requests, and the two messages for every failure.
#include <gtest/gtest.h>

#include "flasher_ops/drone/tailscale.hpp"
#include "platform_testing/loopback_server.hpp"
#include "support/fake_velmorad.hpp"

namespace {

using namespace std::chrono_literals;
using flasher_ops::drone::kSignInFailed;
using flasher_ops::drone::kUnreachableDevice;
using flasher_ops::drone::TailscaleTiming;
using ops_testing::DaemonAnswer;
using ops_testing::FakeVelmorad;

// The other tests compare errors with these two constants and would pass whatever they say, so the
// wording is pinned here alone. The three escaped bytes are the UTF-8 form of an em dash.
TEST(DroneTailscale, TheMessagesAreExact) {
  EXPECT_EQ(std::string(kUnreachableDevice),
            "Couldn't reach the device \xe2\x80\x94 it may still be booting. Try again in a minute.");
  EXPECT_EQ(std::string(kSignInFailed),
            "The device couldn't start Tailscale sign-in. Open the device page to set it up there.");
}

TEST(DroneTailscale, StatusNamesTheDroneByItsDnsNameElseItsTailnet) {
  FakeVelmorad daemon;
  struct Case {
    std::string body;
    bool connected;
    std::string name;
  };
  // The name is the DNS name without its trailing dots, and the tailnet when nothing is left of
  // it: "hawk.fleet.ts.net." loses one dot, "a.." loses two, and "..." shrinks to nothing, so
  // "fleet.example" is used. A missing loggedIn counts as not connected, and an unknown member
  // such as "extra" is passed over, whatever its type.
  const Case cases[] = {
      {R"({"loggedIn":true,"tailnet":"fleet.example","dnsName":"hawk.fleet.ts.net."})", true, "hawk.fleet.ts.net"},
      {R"({"loggedIn":false,"tailnet":"fleet.example","dnsName":""})", false, "fleet.example"},
      {R"({"tailnet":"fleet.example","dnsName":"..."})", false, "fleet.example"},
      {R"({"dnsName":"a..","extra":[1,{"x":null}]})", false, "a"},
      {R"({})", false, ""},
  };
  for (const auto& c : cases) {
    daemon.answer("GET", "/api/tailscale", {200, c.body});
    auto status = flasher_ops::drone::tailscale_status(daemon.url());
    ASSERT_TRUE(status) << c.body << ": " << status.error();
    EXPECT_EQ(status->connected, c.connected) << c.body;
    EXPECT_EQ(status->name, c.name) << c.body;
  }
  EXPECT_EQ(flasher_ops::drone::to_json({true, "hawk"}).dump(), R"({"connected":true,"name":"hawk"})");
}

TEST(DroneTailscale, UnreadableRepliesGiveTheSignInMessage) {
  FakeVelmorad daemon;
  // All of these arrive with status 200, so the body alone decides. A null loggedIn is refused as
  // a wrong type, although a null authURL is accepted further down. A bare {} is a readable reply
  // in the test above, so it is the 70,000 spaces in front of it that make the last body fail.
  for (const std::string& body : std::vector<std::string>{R"({"loggedIn":"yes"})", R"({"loggedIn":null})", R"({"dnsName":1})",
                           R"({"loggedIn":true,"loggedIn":false})", R"({"loggedIn":true} x)", R"([true,"t","d"])",
                           R"({"loggedIn":tr)", "", "not json", std::string(70000, ' ') + "{}"}) {
    daemon.answer("GET", "/api/tailscale", {200, body});
    auto status = flasher_ops::drone::tailscale_status(daemon.url());
    ASSERT_FALSE(status) << body;
    EXPECT_EQ(status.error(), kSignInFailed) << body;
  }
  // Either authURL in the second body would be accepted alone, so the repetition is what spoils
  // it. The last two are well-formed JSON and fail on the scheme of the link. The j delimiter is
  // needed because the text itself contains a parenthesis followed by a quote, which would end a
  // plain raw string.
  for (const std::string& body : std::vector<std::string>{R"({"authURL":5})", R"({"authURL":"https://a","authURL":null})", "[]",
                           R"j({"authURL":"javascript:alert(1)"})j", R"({"authURL":"file:///etc/passwd"})"}) {
    daemon.answer("POST", "/api/tailscale/connection", {200, body});
    auto login = flasher_ops::drone::tailscale_login(daemon.url());
    ASSERT_FALSE(login) << body;
    EXPECT_EQ(login.error(), kSignInFailed) << body;
  }
}

// Members the readers skip may be given twice, at any depth; the listed ones may not (see above).
TEST(DroneTailscale, AnIgnoredMemberGivenTwiceDoesNotSpoilTheReply) {
  FakeVelmorad daemon;
  // The first body repeats a member at the top level. The second does so inside a skipped object
  // as well, so the skipping has to be lenient all the way down while loggedIn is still picked up.
  for (const std::string& body : std::vector<std::string>{R"({"loggedIn":true,"x":1,"x":2})",
                                                          R"({"loggedIn":true,"x":{"y":1,"y":2},"x":[]})"}) {
    daemon.answer("GET", "/api/tailscale", {200, body});
    auto status = flasher_ops::drone::tailscale_status(daemon.url());
    ASSERT_TRUE(status) << body << ": " << status.error();
    EXPECT_TRUE(status->connected) << body;
  }
  // The repeated member stands on both sides of authURL, so the second one is met after the link
  // has already been read and must not undo it.
  daemon.answer("POST", "/api/tailscale/connection", {200, R"({"x":1,"authURL":"https://login.example/a/9","x":2})"});
  auto login = flasher_ops::drone::tailscale_login(daemon.url());
  ASSERT_TRUE(login) << login.error();
  EXPECT_EQ(*login, "https://login.example/a/9");
}

TEST(DroneTailscale, LoginGivesTheLinkOrNothingToOpen) {
  FakeVelmorad daemon;
  // No answer has been set yet, so this link is the one the fake daemon gives by default.
  auto link = flasher_ops::drone::tailscale_login(daemon.url());
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(*link, "https://login.example/a/1");
  // A missing, null or empty authURL is a success with an empty string. Callers have to check for
  // the empty link themselves, because it does not come back as an error.
  for (const std::string& body : std::vector<std::string>{R"({})", R"({"authURL":null})", R"({"authURL":""})"}) {
    daemon.answer("POST", "/api/tailscale/connection", {200, body});
    auto none = flasher_ops::drone::tailscale_login(daemon.url());
    ASSERT_TRUE(none) << body << ": " << none.error();
    EXPECT_EQ(*none, "") << body;
  }
  auto seen = daemon.seen();
  ASSERT_FALSE(seen.empty());
  // Entry 0 is the login made before the loop; the three from the loop follow it.
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/tailscale/connection");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].content_type, "") << "the empty POST has no body type";
}

// The link handed on is the one that was checked: the browser drops tabs and line breaks in
// a link, and so does the parser, so the checked address is the parser's serialisation.
TEST(DroneTailscale, LoginHandsOnTheLinkThatWasChecked) {
  FakeVelmorad daemon;
  struct Case {
    std::string auth_url;  // as JSON text
    // Empty here means that the login must fail, not that it succeeds with nothing to open.
    std::string link;
  };
  const Case cases[] = {
      {R"(https://login.example/a/1)", "https://login.example/a/1"},
      {R"(https://login.example/a/1?x=1#f)", "https://login.example/a/1?x=1#f"},
      {R"(java\tscript:alert(1))", ""},
      {R"(\nhttps://login.example/a/2\t)", "https://login.example/a/2"},
      {R"(ht\ntps://login.\texample/a\r/3)", "https://login.example/a/3"},
      {R"(https://login.example/a/\u0009\u000a4)", "https://login.example/a/4"},
      {R"(HTTPS://Login.Example)", "https://login.example/"},
      {R"(  https://login.example/a/5  )", "https://login.example/a/5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth_url);
    // The text is placed between the quotes without any escaping, so each auth_url in the table
    // must already be valid inside a JSON string.
    daemon.answer("POST", "/api/tailscale/connection", {200, R"({"authURL":")" + c.auth_url + R"("})"});
    auto link = flasher_ops::drone::tailscale_login(daemon.url());
    if (c.link.empty()) {
      ASSERT_FALSE(link);
      EXPECT_EQ(link.error(), kSignInFailed);
    } else {
      ASSERT_TRUE(link) << link.error();
      EXPECT_EQ(*link, c.link);
    }
  }
}

TEST(DroneTailscale, ControlServerSendsTheExactBodyAndDropsTheReply) {
  FakeVelmorad daemon;
  // The reply is not JSON, so the call can succeed only if the status decides and the body is left
  // alone.
  daemon.answer("PUT", "/api/tailscale/control", {200, "this is not read"});
  ASSERT_TRUE(flasher_ops::drone::set_device_control_server(daemon.url(), "https://hs.example:8443"));
  ASSERT_TRUE(flasher_ops::drone::set_device_control_server(daemon.url(), ""));
  auto seen = daemon.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].path, "/api/tailscale/control");
  // The authKey member is sent although the caller gives no key. An empty control server is
  // likewise sent as an empty string and not left out, as the second request shows.
  EXPECT_EQ(seen[0].body, R"({"authKey":"","controlServer":"https://hs.example:8443"})");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[1].body, R"({"authKey":"","controlServer":""})");
}

TEST(DroneTailscale, FailedStatusesGiveTheSignInMessage) {
  FakeVelmorad daemon;
  daemon.answer("GET", "/api/tailscale", {404, "{}"});
  // The body holds a link of an accepted form, so this fails only if the status is looked at
  // before the body.
  daemon.answer("POST", "/api/tailscale/connection", {404, R"({"authURL":"https://x"})"});
  daemon.answer("PUT", "/api/tailscale/control", {500, ""});
  EXPECT_EQ(flasher_ops::drone::tailscale_status(daemon.url()).error(), kSignInFailed);
  EXPECT_EQ(flasher_ops::drone::tailscale_login(daemon.url()).error(), kSignInFailed);
  EXPECT_EQ(flasher_ops::drone::set_device_control_server(daemon.url(), "x").error(), kSignInFailed);
}

// A drone's answer comes from that drone: a redirect to another host (here a second daemon
// that would answer well) is not followed, and the redirect itself is no answer.
TEST(DroneTailscale, RedirectsAreNotFollowed) {
  FakeVelmorad daemon;
  FakeVelmorad elsewhere;
  // HTTP clients treat these codes differently: 307 and 308 repeat the method and body, while the
  // others may turn a POST into a GET. Each code is therefore tried with all three calls.
  for (const int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    // The values are the status, body, content type, delay and redirect target. The redirect
    // carries a readable body itself, so a client that ignores the status and reads the body is
    // caught as well as one that follows the target.
    daemon.answer("GET", "/api/tailscale",
                  {status, R"({"loggedIn":true,"dnsName":"impostor."})", "application/json", 0ms, elsewhere.url() + "/api/tailscale"});
    daemon.answer("POST", "/api/tailscale/connection",
                  {status, R"({"authURL":"https://evil.example/"})", "application/json", 0ms,
                   elsewhere.url() + "/api/tailscale/connection"});
    daemon.answer("PUT", "/api/tailscale/control", {status, "", "text/plain", 0ms, elsewhere.url() + "/api/tailscale/control"});
    // The lambda is generic because the three calls return different result types. It tests for
    // failure first, so error() is read only from a failed result.
    auto refused = [](const auto& result) { return !result && result.error() == kSignInFailed; };
    EXPECT_TRUE(refused(flasher_ops::drone::tailscale_status(daemon.url())));
    EXPECT_TRUE(refused(flasher_ops::drone::tailscale_login(daemon.url())));
    EXPECT_TRUE(refused(flasher_ops::drone::set_device_control_server(daemon.url(), "https://hs.example")));
  }
  EXPECT_TRUE(elsewhere.seen().empty()) << "a request went to the host a redirect named";
}

TEST(DroneTailscale, UnusableUrlsFailAtOnceWithTheSignInMessage) {
  FakeVelmorad daemon;
  const auto port = daemon.url().substr(daemon.url().rfind(':') + 1);
  // Two of these carry the port of the running daemon. If the client filled in a missing scheme,
  // or treated ftp as http, the request would arrive and show up in seen() below.
  for (const std::string& url : std::vector<std::string>{"velmora-01.local", "127.0.0.1:" + port, "", "ftp://127.0.0.1:" + port, "http://[::1"}) {
    EXPECT_EQ(flasher_ops::drone::tailscale_status(url).error(), kSignInFailed) << url;
    EXPECT_EQ(flasher_ops::drone::tailscale_login(url).error(), kSignInFailed) << url;
    EXPECT_EQ(flasher_ops::drone::set_device_control_server(url, "").error(), kSignInFailed) << url;
  }
  EXPECT_TRUE(daemon.seen().empty());
  // A trailing "/" stays: the path is appended to the text as it is.
  auto doubled = flasher_ops::drone::tailscale_status(daemon.url() + "/");
  ASSERT_FALSE(doubled);
  // The fake does not record a request for a path it does not serve, so the count stays at zero.
  // Had the slash been trimmed, the call would have been answered and recorded.
  ASSERT_EQ(daemon.seen().size(), 0u) << "the fake serves no \"//api/tailscale\"";
}

TEST(DroneTailscale, UnreachableAndSlowDronesGiveTheUnreachableMessage) {
  // Nothing is expected to listen on port 1 of the loopback address, so the connection is refused
  // without a wait.
  EXPECT_EQ(flasher_ops::drone::tailscale_status("http://127.0.0.1:1").error(), kUnreachableDevice);
  EXPECT_EQ(flasher_ops::drone::tailscale_login("http://127.0.0.1:1").error(), kUnreachableDevice);

  FakeVelmorad daemon;
  // The delay of 3.5 seconds is just over the client's limit of 3 seconds. The body would be
  // readable, so lateness is the only reason for the failure.
  daemon.answer("GET", "/api/tailscale", {200, "{}", "application/json", 3500ms});
  EXPECT_EQ(flasher_ops::drone::tailscale_status(daemon.url()).error(), kUnreachableDevice);

  TailscaleTiming quick;
  // One setting limits both the login and the control server call. With 700 ms against an answer
  // after 1500 ms, both run out of time without the test sitting through the default limit.
  quick.sign_in = 700ms;
  daemon.answer("POST", "/api/tailscale/connection", {200, "{}", "application/json", 1500ms});
  daemon.answer("PUT", "/api/tailscale/control", {200, "{}", "application/json", 1500ms});
  EXPECT_EQ(flasher_ops::drone::tailscale_login(daemon.url(), quick).error(), kUnreachableDevice);
  EXPECT_EQ(flasher_ops::drone::set_device_control_server(daemon.url(), "", quick).error(), kUnreachableDevice);
  // The sign-in's own limit is longer than the client's 3 seconds.
  daemon.answer("POST", "/api/tailscale/connection", {200, R"({"authURL":"https://a.example/"})", "application/json", 3500ms});
  // No timing is passed here, so the default applies, and the same 3.5 seconds that failed the
  // status call are accepted.
  auto late = flasher_ops::drone::tailscale_login(daemon.url());
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(*late, "https://a.example/");
}

TEST(DroneTailscale, ACutOffReplyGivesTheSignInMessage) {
  // The header promises 100 bytes, but 12 are sent before the handler returns. The device did
  // answer, so this counts as a bad reply and not as an unreachable device.
  platform::testing::RawServer server([](int fd) {
    platform::testing::read_request_head(fd);
    platform::testing::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"loggedIn\":");
  });
  // The client appends its path to the text as it stands, so a slash left at the end would ask for
  // a doubled path and the test would fail for the wrong reason.
  auto base = server.url("");
  while (base.ends_with('/')) base.pop_back();
  EXPECT_EQ(flasher_ops::drone::tailscale_status(base).error(), kSignInFailed);
}

}  // namespace
