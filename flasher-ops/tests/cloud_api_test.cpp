// The cloud exchanges against a stand-in Velmora Cloud on 127.0.0.1: every request checked as
// it arrived (method, target, credentials, body), and every way a reply can fail worded.
#include "flasher_ops/cloud/cloud_api.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <thread>

#include "flasher_ops/cloud/cloud_request.hpp"
#include "flasher_ops/http_clients/http_clients.hpp"
#include "platform_json/write.hpp"
#include "platform_testing/loopback_server.hpp"
#include "platform_testing/scripted_server.hpp"
#include "support/ops_testing.hpp"

namespace {

using namespace flasher_ops::cloud;
using namespace std::chrono_literals;
using platform::testing::ScriptedReply;
using platform::testing::ScriptedServer;
using platform::testing::SeenRequest;

const std::string signed_out(signed_out_message);

// Built by the application's own factory, so the tests meet the limits and settings that real
// cloud calls run with.
std::shared_ptr<platform::http::Client> cloud_client() {
  auto client = flasher_ops::http_clients::new_cloud_http_client();
  EXPECT_TRUE(client) << client.error();
  return *client;
}

// The limit spans the whole exchange, head and body, which lets the timeout tests finish quickly.
std::shared_ptr<platform::http::Client> client_with_limit(std::chrono::milliseconds limit) {
  platform::http::ClientOptions options;
  options.total_timeout = limit;
  return *platform::http::Client::create(options);
}

// Everything a request carried that the application chose.
struct Expected {
  std::string method;
  std::string target;
  // An empty optional means the header must be absent; a header with an empty value would not
  // match.
  std::optional<std::string> authorization;
  std::optional<std::string> content_type;
  std::string body;
};

void expect_request(const SeenRequest& seen, const Expected& want, const std::string& what) {
  EXPECT_EQ(seen.method, want.method) << what;
  EXPECT_EQ(seen.target, want.target) << what;
  EXPECT_EQ(seen.header("Authorization"), want.authorization) << what;
  EXPECT_EQ(seen.header("Content-Type"), want.content_type) << what;
  EXPECT_EQ(seen.body, want.body) << what;
  // Clients are reused for several requests, and none of them may carry a cookie along.
  EXPECT_EQ(seen.header("Cookie"), std::nullopt) << what;
}

TEST(CloudApi, EachOperationSendsExactlyItsRequest) {
  ScriptedServer cloud;
  const std::string base = cloud.url();
  auto client = cloud_client();
  const std::string bearer = "Bearer tok-123";

  // Replies are queued and handed out one per request, so their order has to match the order of
  // the calls below.
  cloud.reply(200, R"({"token":"s1","authUrl":"https://login.example/s1"})");
  cloud.reply(202, "");
  cloud.reply(200, "[]");
  cloud.reply(201, R"({"id":"k1","url":"https://tang.example/v1/tang/k1","advertisement":{}})");
  cloud.reply(204, "");
  cloud.reply(200, R"({"provision_token":"p1"})");

  ASSERT_TRUE(start_sign_in(*client, base));
  // The slash, the space and the question mark must be encoded, or they would split the path or
  // start a query. The two dots stay as they are because they are only part of the segment.
  ASSERT_TRUE(poll_sign_in(*client, base, "a/b c?.."));
  ASSERT_TRUE(list_cards(*client, base, "tok-123"));
  ASSERT_TRUE(create_keyset(*client, base, "tok-123", "hawk \"one\" \xC3\xA9"));
  ASSERT_TRUE(mark_lost(*client, base, "tok-123", "k/1 2"));
  ASSERT_TRUE(provision_device(*client, base, "tok-123", ""));

  // The two sign-in calls carry no credentials, as there is no session yet. Marking a card lost is
  // a POST without body or content type, and an empty device name is still sent as a member.
  const Expected expected[] = {
      {"POST", "/v1/oauth2/user/sessions", std::nullopt, "application/json", R"({"platform":"desktop"})"},
      {"GET", "/v1/oauth2/user/sessions/poll/a%2Fb%20c%3F..", std::nullopt, std::nullopt, ""},
      {"GET", "/v1/me/tang/keysets", bearer, std::nullopt, ""},
      {"POST", "/v1/me/tang/keysets", bearer, "application/json", "{\"label\":\"hawk \\\"one\\\" \xC3\xA9\"}"},
      {"POST", "/v1/me/tang/keysets/k%2F1%202/lost", bearer, std::nullopt, ""},
      {"POST", "/v1/oauth2/device/provision", bearer, "application/json", R"({"device_name":""})"},
  };
  auto seen = cloud.requests();
  // The counts must match before the loop uses one index for both lists.
  ASSERT_EQ(seen.size(), std::size(expected));
  for (std::size_t i = 0; i < seen.size(); ++i) expect_request(seen[i], expected[i], expected[i].target);
}

TEST(CloudApi, IdsAndTokensStayOneSegmentOfThePath) {
  ScriptedServer cloud;
  auto client = cloud_client();
  cloud.reply(204, "");
  cloud.reply(204, "");
  cloud.reply(202, "");
  // A segment that is exactly ".." or "." would be resolved away as a step in the path, so in that
  // case even the dots are encoded.
  ASSERT_TRUE(mark_lost(*client, cloud.url(), "tok", ".."));
  ASSERT_TRUE(mark_lost(*client, cloud.url(), "tok", ""));
  ASSERT_TRUE(poll_sign_in(*client, cloud.url(), "."));
  auto seen = cloud.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/v1/me/tang/keysets/%2E%2E/lost") << "never /v1/me/tang/lost";
  EXPECT_EQ(seen[1].target, "/v1/me/tang/keysets//lost") << "sent unchanged, not tested for emptiness";
  EXPECT_EQ(seen[2].target, "/v1/oauth2/user/sessions/poll/%2E");
}

TEST(CloudApi, TheBearerTokenGoesExactlyAsStoredAndOnlyWhenThereIsOne) {
  ScriptedServer cloud;
  auto client = cloud_client();
  // A token of white space only is no session: nothing is sent.
  // Unicode white space counts as blank, as in every other trimmed text: U+00A0, U+3000.
  for (const char* blank : {"", " ", " \t\n ", "\u00A0", "\u3000", " \u00A0\u3000\u2029 "}) {
    auto listed = list_cards(*client, cloud.url(), blank);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), signed_out);
    // Callers can recognise the signed-out case from the message alone.
    EXPECT_TRUE(is_signed_out(listed.error()));
  }
  // A token that would end the header line is not sent either, and is not quoted.
  auto broken = list_cards(*client, cloud.url(), "tok\r\nX-Injected: 1");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "could not reach Velmora Cloud: the stored session token cannot be sent in a header");
  EXPECT_TRUE(cloud.requests().empty());

  // Surrounding spaces are the token's own (the server trims header values, so look inside).
  cloud.reply(200, "[]");
  ASSERT_TRUE(list_cards(*client, cloud.url(), "a b"));
  ASSERT_EQ(cloud.requests().size(), 1u);
  EXPECT_EQ(cloud.requests()[0].header("Authorization"), "Bearer a b");
}

TEST(CloudApi, PlainHttpGoesNowhereButThisComputer) {
  // Should the check fail, the request would go to this proxy on loopback, not leave.
  ScriptedServer proxy;
  // Set before the client is built, so it applies whether the client reads the variable at
  // creation or per request.
  ops_testing::ScopedEnv http_proxy("http_proxy", proxy.url());
  auto client = cloud_client();
  const std::string refused = "could not reach Velmora Cloud: 198.51.100.7 is plain http; the cloud is reached only "
                              "over https (plain http only on this computer)";
  // The address belongs to a range reserved for documentation, so no real host is meant.
  auto listed = list_cards(*client, "http://198.51.100.7", "tok");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), refused);
  // The port is left out of the message, which names only the host.
  auto started = start_sign_in(*client, "http://198.51.100.7:8080");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), refused) << "the poll's reply carries a session token too";
  // What stands before the @ is user information, and the host is what follows it. The check has
  // to look at the parsed host, since a comparison of the URL's beginning would take this for
  // loopback.
  auto tricked = list_cards(*client, "http://127.0.0.1@198.51.100.7", "tok");
  ASSERT_FALSE(tricked);
  EXPECT_EQ(tricked.error(), refused);
  // Another scheme is refused even for loopback, with a message of its own.
  auto other = list_cards(*client, "ftp://127.0.0.1", "tok");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().starts_with("could not reach Velmora Cloud: Not an http or https URL")) << other.error();
  // A cloud on this computer is reached directly: the proxy never sees the bearer token.
  ScriptedServer local;
  local.reply(200, "[]");
  // The proxy variable is still set at this point, and the request must go past it.
  auto direct = list_cards(*client, local.url(), "tok");
  ASSERT_TRUE(direct) << direct.error();
  ASSERT_EQ(local.requests().size(), 1u);
  EXPECT_EQ(local.requests()[0].header("Authorization"), "Bearer tok");
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(CloudApi, RefusedRequestsAreWordedFromTheirBody) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  // A 401 means signed out whatever its body says. Otherwise the detail is the string "message",
  // or "error" if there is no "message", and if neither applies the body as it came. The body must
  // be one complete JSON object for this: cut off or followed by text, it is quoted whole. Invalid
  // UTF-8 becomes the replacement character, an empty body leaves the message ending in its colon,
  // and a redirect is reported, not followed.
  const Case cases[] = {
      {401, R"({"message":"token revoked"})", signed_out},
      {401, "", signed_out},
      {403, R"({"message":"not yours"})", "Velmora Cloud returned 403 Forbidden: not yours"},
      {403, "", "Velmora Cloud returned 403 Forbidden: "},
      {404, R"({"error":"no such key set"})", "Velmora Cloud returned 404 Not Found: no such key set"},
      {404, "", "Velmora Cloud returned 404 Not Found: "},
      {500, R"({"message":"boom","error":"ignored"})", "Velmora Cloud returned 500 Internal Server Error: boom"},
      {500, "", "Velmora Cloud returned 500 Internal Server Error: "},
      {429, R"({"message":"quota exceeded"})", "Velmora Cloud returned 429 Too Many Requests: quota exceeded"},
      {400, R"({"error":"bad label"})", "Velmora Cloud returned 400 Bad Request: bad label"},
      // A "message" that is not a string does not fall back to "error".
      {400, R"({"message":5,"error":"bad"})", R"(Velmora Cloud returned 400 Bad Request: {"message":5,"error":"bad"})"},
      {400, R"({"error":{"code":1}})", R"(Velmora Cloud returned 400 Bad Request: {"error":{"code":1}})"},
      {400, R"(["message"])", R"(Velmora Cloud returned 400 Bad Request: ["message"])"},
      {502, "", "Velmora Cloud returned 502 Bad Gateway: "},
      {503, "<html><b>down</b></html>", "Velmora Cloud returned 503 Service Unavailable: <html><b>down</b></html>"},
      {500, R"({"message":"cut)", R"(Velmora Cloud returned 500 Internal Server Error: {"message":"cut)"},
      {500, R"({"message":"a"} tail)", R"(Velmora Cloud returned 500 Internal Server Error: {"message":"a"} tail)"},
      {500, "bad \xFF byte", "Velmora Cloud returned 500 Internal Server Error: bad \xEF\xBF\xBD byte"},
      {302, "", "Velmora Cloud returned 302 Found: "},
      {499, "x", "Velmora Cloud returned 499 <unknown status code>: x"},
      {425, R"({"message":"replayed"})", "Velmora Cloud returned 425 Too Early: replayed"},
  };
  ScriptedServer cloud;
  auto client = cloud_client();
  for (const auto& c : cases) {
    // One reply is queued per round and used up by the one request after it, so the rounds cannot
    // mix.
    cloud.reply(c.status, c.body);
    auto listed = list_cards(*client, cloud.url(), "tok");
    ASSERT_FALSE(listed) << c.status << " " << c.body;
    EXPECT_EQ(listed.error(), c.message) << c.status << " " << c.body;
  }
  // The other authenticated operations word them the same way.
  cloud.reply(404, R"({"message":"gone"})");
  EXPECT_EQ(mark_lost(*client, cloud.url(), "tok", "k1").error(), "Velmora Cloud returned 404 Not Found: gone");
  cloud.reply(401, "");
  EXPECT_EQ(provision_device(*client, cloud.url(), "tok", "hawk").error(), signed_out);
  cloud.reply(403, R"({"error":"no"})");
  EXPECT_EQ(create_keyset(*client, cloud.url(), "tok", "x").error(), "Velmora Cloud returned 403 Forbidden: no");
}

TEST(CloudApi, SuccessBodiesThatAreNotTheRecordFailTheCommand) {
  const std::string undecodable = "error decoding response body";
  struct Case {
    std::string body;
    bool ok;
  };
  // Unknown members may repeat, as "x" does, but a known one may not, and "createdAt" next to
  // "created_at" counts as the same member twice. One bad card fails the whole list; no partial
  // list is returned.
  const Case card_lists[] = {
      {"[]", true},
      {R"([{"id":"a","label":"l","createdAt":"t","x":[1,{"y":2}],"x":3}])", true},
      {R"({"id":"a","label":"l","createdAt":"t"})", false},       // an object, not a list
      {R"([{"id":"a","createdAt":"t"}])", false},                 // no label
      {R"([{"id":"a","label":"l","createdAt":"t","created_at":"t"}])", false},  // the same member twice
      {R"([{"id":"a","label":"l","createdAt":"t","lostAt":5}])", false},
      {R"([{"id":"a","label":"l","createdAt":"t"})", false},      // cut off
      {R"([{"id":"a",)", false},
      {"[] []", false},                                           // text after the value
      {"[]x", false},
      {"not json", false},
      {"", false},
      {"[\"\xFF\"]", false},
  };
  ScriptedServer cloud;
  auto client = cloud_client();
  for (const auto& c : card_lists) {
    cloud.reply(200, c.body);
    auto listed = list_cards(*client, cloud.url(), "tok");
    EXPECT_EQ(listed.has_value(), c.ok) << c.body;
    // The message is read only when there is one. If a body that should fail is accepted, the
    // expectation above has already reported it.
    if (!c.ok && !listed) {
      EXPECT_EQ(listed.error(), "unexpected cards response: " + undecodable) << c.body;
    }
  }
  // The advertisement is missing here. That is an error, while one that is present and null is
  // accepted.
  cloud.reply(200, R"({"id":"k","url":"u"})");
  EXPECT_EQ(create_keyset(*client, cloud.url(), "tok", "l").error(), "unexpected key set response: " + undecodable);
  cloud.reply(200, R"({"id":"k","url":"u","advertisement":{}} {})");
  EXPECT_EQ(create_keyset(*client, cloud.url(), "tok", "l").error(), "unexpected key set response: " + undecodable);
  cloud.reply(200, R"({"provision_token":null})");
  EXPECT_EQ(provision_device(*client, cloud.url(), "tok", "d").error(),
            "unexpected device provision response: " + undecodable);
  cloud.reply(201, R"({"provision_token":"p"}garbage)");
  EXPECT_EQ(provision_device(*client, cloud.url(), "tok", "d").error(),
            "unexpected device provision response: " + undecodable);
}

TEST(CloudApi, CardsKeepTheCloudsOrderAndEitherSpelling) {
  ScriptedServer cloud;
  auto client = cloud_client();
  // The first card uses the underscore spelling throughout and the second the other one. The cards
  // are out of date order and one date is no date at all, which shows that nothing is sorted and
  // dates stay plain strings.
  cloud.reply(200, R"([
    {"id":"b","label":"second","created_at":"2026-01-02","lost_at":"2026-02-03","last_unlock_at":"2026-01-05",
     "last_unlock_ip":"203.0.113.4"},
    {"id":"a","label":"first","createdAt":"not a date","lostAt":null,"extra":true}])");
  auto cards = list_cards(*client, cloud.url(), "tok");
  ASSERT_TRUE(cards) << cards.error();
  // The output has one spelling and a fixed member order. Optional members that were absent are
  // written as null, and the unknown "extra" is gone.
  EXPECT_EQ(to_json(*cards).dump(),
            R"([{"id":"b","label":"second","createdAt":"2026-01-02","lostAt":"2026-02-03","lastUnlockAt":"2026-01-05",)"
            R"("lastUnlockIp":"203.0.113.4"},)"
            R"({"id":"a","label":"first","createdAt":"not a date","lostAt":null,"lastUnlockAt":null,"lastUnlockIp":null}])");
}

TEST(CloudApi, AKeySetKeepsItsAdvertisementAsAnyJsonValueWithSortedMembers) {
  ScriptedServer cloud;
  auto client = cloud_client();
  cloud.reply(200, R"({"advertisement":{"signature":"s","payload":"p","protected":"r","nested":{"z":1,"a":[{"y":null,"b":-2}]}},
                       "url":"https://tang.example/v1/tang/k1","id":"k1","other":1})");
  cloud.reply(200, R"({"id":"k2","url":"u","advertisement":"eyJrZXlzIjpbXX0"})");
  cloud.reply(200, R"({"id":"k3","url":"u","advertisement":null})");
  auto first = create_keyset(*client, cloud.url(), "tok", "hawk");
  ASSERT_TRUE(first) << first.error();
  // The outer members follow the record's own order. Inside the advertisement the object members
  // are sorted at every depth, so "a" comes before "z" and "b" before "y", while arrays keep their
  // order.
  EXPECT_EQ(to_json(*first).dump(),
            R"({"id":"k1","url":"https://tang.example/v1/tang/k1","advertisement":)"
            R"({"nested":{"a":[{"b":-2,"y":null}],"z":1},"payload":"p","protected":"r","signature":"s"}})");
  auto second = create_keyset(*client, cloud.url(), "tok", "hawk");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(to_json(*second).dump(), R"({"id":"k2","url":"u","advertisement":"eyJrZXlzIjpbXX0"})");
  auto third = create_keyset(*client, cloud.url(), "tok", "hawk");
  ASSERT_TRUE(third) << third.error();
  // A null advertisement comes back as null, so being present is enough.
  EXPECT_EQ(to_json(*third).dump(), R"({"id":"k3","url":"u","advertisement":null})");
}

TEST(CloudApi, SignInStartAcceptsEitherSpellingOfTheAddress) {
  struct Case {
    int status;
    std::string body;
    std::string result;  // the reply's JSON, or the message
  };
  const std::string undecodable = "unexpected sign-in response: error decoding response body";
  // A 401 is worded like other refusals here: without a session there is nothing to be signed out
  // of. Either spelling of the address will do, but both in one reply count as a repeated member,
  // even with equal values.
  const Case cases[] = {
      {200, R"({"token":"t","authUrl":"https://a/1"})", R"({"token":"t","authUrl":"https://a/1"})"},
      {201, R"({"auth_url":"https://a/2","token":"t2","expires":30})", R"({"token":"t2","authUrl":"https://a/2"})"},
      {200, R"({"token":"t"})", undecodable},
      {200, R"({"token":"t","authUrl":"x","auth_url":"x"})", undecodable},
      {200, R"({"token":"t","authUrl":"x"}])", undecodable},
      {200, R"({"token":1,"authUrl":"x"})", undecodable},
      {401, R"({"message":"no"})", "Velmora Cloud returned 401 Unauthorized: no"},
      {500, "", "Velmora Cloud returned 500 Internal Server Error: "},
  };
  ScriptedServer cloud;
  auto client = cloud_client();
  for (const auto& c : cases) {
    cloud.reply(c.status, c.body);
    auto started = start_sign_in(*client, cloud.url());
    // Success and failure are reduced to one string, so a single column can hold either result.
    EXPECT_EQ(started ? to_json(*started).dump() : started.error(), c.result) << c.body;
  }
}

TEST(CloudApi, PollsArePendingUntilBothTheTokenAndTheUserArrive) {
  struct Case {
    int status;
    std::string body;
    std::string result;  // "pending", "token/email", or the message
  };
  const std::string undecodable = "unexpected sign-in response: error decoding response body";
  // A 202 is pending whatever the body holds, even a token or text that is not JSON. Otherwise the
  // body must parse, and the sign-in is pending until both the token and the user are there and
  // not null. A user without an email is an error, since more polling would not complete it. Only
  // 404 has its own wording; 401 and 410 get the general one.
  const Case cases[] = {
      {202, R"({"session_token":"ignored","user":{"email":"x"}})", "pending"},
      {202, "not even json", "pending"},
      {200, R"({"status":"waiting"})", "pending"},
      {200, R"({"user":{"email":"a@example.com"},"session_token":null})", "pending"},
      {200, R"({"session_token":"s"})", "pending"},
      {200, R"({"user":null,"session_token":"s"})", "pending"},
      {200, R"({"user":{"email":"a@example.com"},"session_token":"s-1"})", "s-1/a@example.com"},
      {201, R"({"session_token":" s 2 ","user":{"email":"b@example.com","name":"B"}})", " s 2 /b@example.com"},
      {200, R"({"user":{},"session_token":"s"})", undecodable},
      {200, R"({"session_token":"s","session_token":"t","user":{"email":"e"}})", undecodable},
      {200, R"({"session_token":5})", undecodable},
      {200, "", undecodable},
      {404, R"({"message":"no such session"})", "The sign-in expired. Start it again."},
      {401, R"({"message":"expired"})", "Velmora Cloud returned 401 Unauthorized: expired"},
      {410, "", "Velmora Cloud returned 410 Gone: "},
  };
  ScriptedServer cloud;
  auto client = cloud_client();
  for (const auto& c : cases) {
    cloud.reply(c.status, c.body);
    auto polled = poll_sign_in(*client, cloud.url(), "sess");
    std::string result;
    // The result has three states. The outer value is missing on an error, the inner one while the
    // sign-in is pending, and only with both present is there a session to read.
    if (!polled) result = polled.error();
    else if (!*polled) result = "pending";
    else result = (*polled)->session_token + "/" + (*polled)->email;
    EXPECT_EQ(result, c.result) << c.status << " " << c.body;
  }
  for (const auto& seen : cloud.requests()) EXPECT_EQ(seen.header("Authorization"), std::nullopt);
}

TEST(CloudApi, ABodyCutOffOrTooLargeIsAReadFailure) {
  // A head promising more than the connection delivers.
  platform::testing::RawServer cut([](int fd) {
    platform::testing::read_request_head(fd);
    // The head promises 100 bytes and the connection closes after seven.
    platform::testing::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n[{\"id\":");
  });
  auto client = cloud_client();
  auto listed = list_cards(*client, cut.url(""), "tok");
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().starts_with("unexpected cards response: ")) << listed.error();
  // The fragment is also invalid JSON, so this makes sure the broken transfer is reported and not
  // a decoding error that follows from it.
  EXPECT_NE(listed.error(), "unexpected cards response: error decoding response body");

  ScriptedServer cloud;
  // Two brackets around max_reply_bytes blanks make two bytes too many. The text is a valid empty
  // list, so nothing but its size can refuse it.
  const std::string big = "[" + std::string(max_reply_bytes, ' ') + "]";
  cloud.reply(200, big);
  EXPECT_EQ(list_cards(*client, cloud.url(), "tok").error(), "unexpected cards response: the reply is larger than 4 MiB");
  cloud.reply(200, R"({"provision_token":")" + std::string(max_reply_bytes, 'a') + "\"}");
  EXPECT_EQ(provision_device(*client, cloud.url(), "tok", "d").error(),
            "unexpected device provision response: the reply is larger than 4 MiB");
  // Refused, the oversized body counts as unreadable: the message ends with the colon.
  cloud.reply(500, big);
  EXPECT_EQ(list_cards(*client, cloud.url(), "tok").error(), "Velmora Cloud returned 500 Internal Server Error: ");
  // Just under the limit is still read.
  cloud.reply(200, "[" + std::string(max_reply_bytes - 2, ' ') + "]");
  EXPECT_TRUE(list_cards(*client, cloud.url(), "tok"));

  // Without a length up front, the count stops it just the same.
  platform::testing::RawServer chunked([](int fd) {
    platform::testing::read_request_head(fd);
    platform::testing::write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    const std::string piece(64 * 1024, ' ');
    char size[16];
    // Each chunk starts with its length in hexadecimal, 10000 for 64 KiB. Eighty of them make 5
    // MiB, past the limit of 4 MiB, with no Content-Length to give that away beforehand.
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    for (int i = 0; i < 80; ++i) platform::testing::write_all(fd, size + piece + "\r\n");
    platform::testing::write_all(fd, "0\r\n\r\n");
  });
  EXPECT_EQ(list_cards(*client, chunked.url(""), "tok").error(), "unexpected cards response: the reply is larger than 4 MiB");
}

TEST(CloudApi, NoResponseWithinTheTimeLimitIsNotReachingTheCloud) {
  ScriptedServer cloud;
  auto quick = client_with_limit(300ms);
  // The hook runs before the reply is sent, so the client sees no head at all within its 300 ms.
  cloud.reply(ScriptedReply{.status = 200, .body = "[]", .before = [] { std::this_thread::sleep_for(1500ms); }});
  const auto began = std::chrono::steady_clock::now();
  auto listed = list_cards(*quick, cloud.url(), "tok");
  // The server answers after 1500 ms at the earliest. Returning before 1400 ms shows that the
  // client gave up by itself and did not get away with a late reply.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1400ms);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().starts_with("could not reach Velmora Cloud: ")) << listed.error();
  EXPECT_NE(listed.error().find("timed out"), std::string::npos) << listed.error();

  // Had this 202 arrived, the poll would count as pending. A timeout must not be mistaken for
  // that, so it is an error.
  cloud.reply(ScriptedReply{.status = 202, .before = [] { std::this_thread::sleep_for(1500ms); }});
  auto polled = poll_sign_in(*quick, cloud.url(), "s");
  ASSERT_FALSE(polled);
  EXPECT_TRUE(polled.error().starts_with("could not reach Velmora Cloud: ")) << polled.error();

  // A head in time and a body that is not: the body could not be read.
  platform::testing::RawServer slow_body([](int fd) {
    platform::testing::read_request_head(fd);
    // Two bytes are promised and one is sent. Once a head has arrived the cloud was reached, so
    // the same time limit running out is now reported as a problem with the response.
    platform::testing::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[");
    std::this_thread::sleep_for(1500ms);
  });
  auto late = list_cards(*quick, slow_body.url(""), "tok");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().starts_with("unexpected cards response: ")) << late.error();
  EXPECT_NE(late.error().find("timed out"), std::string::npos) << late.error();
}

TEST(CloudApi, AClosedPortIsNotReachingTheCloud) {
  int port = 0;
  {
    // The server is started only to learn a port that was free. It is gone at the end of the
    // block, so the connection below finds nobody listening.
    ScriptedServer gone;
    port = gone.port();
  }
  auto client = cloud_client();
  auto listed = list_cards(*client, "http://127.0.0.1:" + std::to_string(port), "tok");
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().starts_with("could not reach Velmora Cloud: ")) << listed.error();
  auto started = start_sign_in(*client, "http://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("could not reach Velmora Cloud: ")) << started.error();
}

TEST(CloudApi, MarkingLostNeedsOnlyAnAcceptingStatus) {
  ScriptedServer cloud;
  auto client = cloud_client();
  cloud.reply(204, "");
  EXPECT_TRUE(mark_lost(*client, cloud.url(), "tok", "k1"));
  // Only the status counts here, so a body that would fail to decode elsewhere does no harm.
  cloud.reply(200, "this is not json and nobody reads it");
  EXPECT_TRUE(mark_lost(*client, cloud.url(), "tok", "k1"));

  // A success whose body stalls is a success at its head: nothing waits for that body.
  platform::testing::RawServer stalled([](int fd) {
    platform::testing::read_request_head(fd);
    // One chunk holding a single byte is sent and the closing chunk never comes, so the body has
    // no end.
    platform::testing::write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n");
    // A closed connection also makes the descriptor readable, so this wakes when the client hangs
    // up. The limit of ten seconds keeps the server from waiting forever.
    pollfd closed{.fd = fd, .events = POLLIN, .revents = 0};
    ::poll(&closed, 1, 10000);  // until the client hangs up
  });
  // The client's limit is 3000 ms and the test allows 2500 ms. A client that waited for the body
  // would run into its own limit and miss both expectations, so a quick success proves the body is
  // left unread.
  auto patient = client_with_limit(3000ms);
  const auto began = std::chrono::steady_clock::now();
  auto marked = mark_lost(*patient, stalled.url(""), "tok", "k1");
  EXPECT_TRUE(marked) << marked.error();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms) << "the unread body was waited for";
}

}  // namespace
