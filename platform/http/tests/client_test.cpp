// The HTTP client against servers on 127.0.0.1: silence and total limits, redirects and their
// rules, failure classification and streaming.
#include "platform_http/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform_process/run.hpp"
#include "platform_testing/loopback_server.hpp"
#include "platform_testing/scoped_env.hpp"

namespace {

using namespace std::chrono_literals;
using platform::http::Client;
using platform::http::ClientOptions;
using platform::http::ErrorKind;
using platform::http::Request;
using platform::http::Stage;
using platform::testing::LoopbackServer;

// Runs the HTTP client against real servers on loopback and checks what comes back and, in several
// tests, how long it took. A typical test registers its handlers, starts the server, builds a
// client through make_client and then sends. Handlers often echo what they received, so a lost
// header or a changed method shows up in the body. Failures arrive as values carrying a kind and a
// stage, which the tests match instead of catching exceptions.
std::shared_ptr<Client> make_client(ClientOptions options) {
  auto client = Client::create(std::move(options));
  EXPECT_TRUE(client) << client.error();
  return *client;
}

// Changes only the silence limit; the total limit, redirect rules and the rest stay those of the
// shared options.
ClientOptions quick(std::chrono::milliseconds silence) {
  ClientOptions options = platform::http::shared_client_options();
  options.read_timeout = silence;
  return options;
}

// Sends `pieces` pieces of `piece` bytes with `gap` between them, chunked.
void serve_trickle(httplib::Server& server, const std::string& path, int pieces,
                   std::chrono::milliseconds gap, std::chrono::milliseconds first_delay = 0ms) {
  // Captures by copy, because the handler runs long after serve_trickle has returned and its
  // parameters are gone.
  server.Get(path, [=](const httplib::Request&, httplib::Response& res) {
    // Chunked transfer sends no Content-Length, so the client can't know in advance how much will
    // come.
    res.set_chunked_content_provider("application/octet-stream",
                                     [=, sent = 0](size_t, httplib::DataSink& sink) mutable {
                                       // The sleep comes before the test for the end, so the close
                                       // is delayed by one gap too. With 10 pieces and 150 ms, the
                                       // first byte leaves at once, nine gaps separate the others
                                       // and a tenth precedes done(): 1.5 s.
                                       std::this_thread::sleep_for(sent == 0 ? first_delay : gap);
                                       if (sent == pieces) {
                                         sink.done();
                                         return true;
                                       }
                                       ++sent;
                                       return sink.write("x", 1);
                                     });
  });
}

// Each case has the same 700 ms limit. The trickle lasts about twice that and must succeed,
// because every byte restarts the count; the two stalls must fail, each in the stage where the
// silence began.
TEST(HttpClient, SilenceLimitCountsFromTheLastByteAtAnyStage) {
  LoopbackServer server;
  serve_trickle(*server, "/trickle", 10, 150ms);       // 1.5 s in all, never 0.7 s silent
  serve_trickle(*server, "/stall-body", 2, 3000ms);   // the second piece never comes in time
  // The handler sleeps before it returns, so not even a status line goes out and the silence
  // belongs to Stage::Request. In "/stall-body" the head and one byte arrive first, so there it
  // belongs to Stage::Body.
  server->Get("/stall-head", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(3000ms);
    res.set_content("late", "text/plain");
  });
  server.start();
  auto client = make_client(quick(700ms));

  auto trickle = client->send({.url = server.url("/trickle")});
  ASSERT_TRUE(trickle) << trickle.error().message;
  EXPECT_EQ(trickle->body, "xxxxxxxxxx");

  struct Case {
    std::string path;
    Stage stage;
  };
  for (const Case& c : {Case{"/stall-head", Stage::Request}, Case{"/stall-body", Stage::Body}}) {
    SCOPED_TRACE(c.path);
    const auto start = std::chrono::steady_clock::now();
    auto stalled = client->send({.url = server.url(c.path)});
    const auto took = std::chrono::steady_clock::now() - start;
    // Must stop the test here, since the lines below read error(), which a successful result
    // doesn't have.
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind, ErrorKind::Timeout);
    EXPECT_EQ(stalled.error().stage, c.stage);
    EXPECT_EQ(stalled.error().message, "No data received for 700 ms");
    // The lower bound leaves 50 ms of slack for timer differences. The upper one stays below the
    // server's 3000 ms sleep, so passing shows that the client gave up by itself and was not woken
    // by the late data.
    EXPECT_GE(took, 650ms);
    EXPECT_LT(took, 2900ms);  // libcurl looks at an idle line about once a second
  }
}

// Bytes come every 100 ms, so the line is never idle for long and a silence limit would not end
// this transfer. Only a limit on the whole duration can, here after a quarter of the 4 s.
TEST(HttpClient, TotalLimitEndsASteadyTransfer) {
  LoopbackServer server;
  serve_trickle(*server, "/steady", 40, 100ms);  // 4 s of steady data
  server.start();
  ClientOptions options;
  options.total_timeout = 1000ms;
  auto steady = make_client(options)->send({.url = server.url("/steady")});
  ASSERT_FALSE(steady);
  EXPECT_EQ(steady.error().kind, ErrorKind::Timeout);
}

// A request's own limit replaces the client's and covers every hop of a redirect chain: two
// hops of 600 ms each outlast a 1 s limit that neither hop reaches alone.
TEST(HttpClient, RequestLimitSpansRedirectHops) {
  LoopbackServer server;
  server->Get("/slow-hop", [&](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(600ms);
    res.set_redirect("/slow-end");
  });
  server->Get("/slow-end", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(600ms);
    res.set_content("late", "text/plain");
  });
  server.start();
  auto client = make_client(platform::http::shared_client_options());
  const auto started = std::chrono::steady_clock::now();
  auto limited = client->send({.url = server.url("/slow-hop"), .time_limit = 1000ms});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind, ErrorKind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The same client and URL without a limit of its own take about 1.2 s and succeed, which shows
  // that the earlier timeout came from time_limit and did not stick to the client.
  auto unlimited = client->send({.url = server.url("/slow-hop")});
  ASSERT_TRUE(unlimited) << unlimited.error().message;
  EXPECT_EQ(unlimited->body, "late");
}

// The cap is inclusive: ten bytes pass a cap of 10 and fail a cap of 9. A refused body is an error
// with no partial answer.
TEST(HttpClient, BodyCapRefusesALongerBodyOnly) {
  LoopbackServer server;
  server->Get("/ten", [](const httplib::Request&, httplib::Response& res) { res.set_content("0123456789", "text/plain"); });
  // A million one-byte pieces without a declared length. The client has to count what arrives and
  // stop past 4096, as there is no Content-Length to compare with the cap.
  serve_trickle(*server, "/endless", 1000000, 0ms);
  server.start();
  auto client = make_client(platform::http::shared_client_options());
  auto exact = client->send({.url = server.url("/ten"), .max_body_bytes = 10});
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->body, "0123456789");
  auto over = client->send({.url = server.url("/ten"), .max_body_bytes = 9});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ErrorKind::TooLarge);
  EXPECT_EQ(over.error().stage, Stage::Body);
  EXPECT_EQ(over.error().message, "The answer is longer than 9 bytes");
  auto endless = client->send({.url = server.url("/endless"), .max_body_bytes = 4096});
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().kind, ErrorKind::TooLarge);
}

TEST(HttpClient, FollowsRedirectsAndKeepsTheirRules) {
  // A second server has its own port, and a different port is enough to make a different origin
  // even though the address is the same.
  LoopbackServer other;
  other->Get("/echo-auth", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Authorization"), "text/plain");
  });
  other.start();
  LoopbackServer server;
  // Counts down by one for each redirect, so "/hop/N" takes exactly N redirects to reach
  // "arrived": "/hop/2" goes to "/hop/1", then to "/hop/0".
  server->Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int left = std::stoi(req.matches[1]);
    if (left == 0) return res.set_content("arrived", "text/plain");
    res.set_redirect("/hop/" + std::to_string(left - 1), 302);
  });
  server->Post("/post", [](const httplib::Request&, httplib::Response& res) {
    // 303 tells the client to fetch the target with GET, whatever the first method was.
    res.set_redirect("/method", 303);
  });
  server->Get("/method", [](const httplib::Request& req, httplib::Response& res) {
    // Echoes method and body together, so a POST that was repeated as POST would read
    // "POST:payload".
    res.set_content(req.method + ":" + req.body, "text/plain");
  });
  server->Get("/echo-auth", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Authorization"), "text/plain");
  });
  server->Get("/same-origin", [](const httplib::Request&, httplib::Response& res) {
    // 307 keeps the method and the request as they were, so whether Authorization arrives depends
    // on the origin alone.
    res.set_redirect("/echo-auth", 307);
  });
  const std::string elsewhere = other.url("/echo-auth");
  server->Get("/other-origin", [elsewhere](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere, 307);
  });
  server->Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd", 302);
  });
  server.start();
  auto client = make_client(platform::http::shared_client_options());

  // Ten redirects are followed and the eleventh is refused, which pins the limit in the shared
  // options from both sides. effective_url names the last hop, not the URL that was asked for.
  auto ten = client->send({.url = server.url("/hop/10")});
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(ten->body, "arrived");
  EXPECT_EQ(ten->effective_url, server.url("/hop/0"));

  auto eleven = client->send({.url = server.url("/hop/11")});
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().kind, ErrorKind::Redirect);

  auto posted = client->send({.method = "POST", .url = server.url("/post"), .body = "payload"});
  ASSERT_TRUE(posted) << posted.error().message;
  // Nothing follows the colon: the payload was dropped along with the POST method.
  EXPECT_EQ(posted->body, "GET:");

  const platform::http::Headers auth = {{"Authorization", "Bearer secret"}};
  auto same = client->send({.url = server.url("/same-origin"), .headers = auth});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->body, "Bearer secret");
  auto cross = client->send({.url = server.url("/other-origin"), .headers = auth});
  ASSERT_TRUE(cross);
  EXPECT_EQ(cross->body, "") << "credentials must not follow a redirect to another origin";

  // The scheme of a redirect target is checked too. The refusal has the kind Redirect because the
  // URL first asked for was a valid one.
  auto file = client->send({.url = server.url("/to-file")});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, ErrorKind::Redirect);

  ClientOptions unfollowed;
  // Zero means that redirects are handed back, not that they fail: the 302 comes out as an
  // ordinary answer with its Location header, unlike the error for exceeding a limit of ten.
  unfollowed.max_redirects = 0;
  auto raw = make_client(unfollowed)->send({.url = server.url("/hop/1")});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 302);
  EXPECT_EQ(raw->header("location"), "/hop/0");

  // One request of a client that follows redirects can follow none.
  auto held = client->send({.url = server.url("/hop/1"), .follow_redirects = false});
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 302);
  EXPECT_EQ(held->header("location"), "/hop/0");
}

// Gives each test a fresh self-signed certificate and key in a directory of its own. The process
// id in the name keeps test processes that run at the same time from overwriting each other's
// files.
class TlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("velmora-http-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto made = platform::process::run(
        {.program = "openssl",
         .args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                  "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                  (dir_ / "key.pem").string(), "-out", (dir_ / "cert.pem").string()}});
    // Skipping in SetUp keeps the test body from running, so a machine without openssl reports a
    // skip and not a failure. TearDown still removes the directory.
    if (!made || !made->succeeded()) GTEST_SKIP() << "openssl could not make a certificate";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(TlsServer, NeverFollowsARedirectFromHttpsToHttp) {
  LoopbackServer plain;
  plain->Get("/target", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("plain text reached", "text/plain");
  });
  plain.start();
  LoopbackServer secure(std::make_unique<httplib::SSLServer>((dir_ / "cert.pem").c_str(),
                                                             (dir_ / "key.pem").c_str()));
  secure.scheme = "https";
  const std::string downgrade = plain.url("/target");
  secure->Get("/down", [downgrade](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(downgrade, 302);
  });
  secure->Get("/up", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  secure.start();
  ClientOptions options = platform::http::shared_client_options();
  // The self-signed certificate is its own issuer, so the file the server presents also serves as
  // the root the client trusts.
  options.ca_file = (dir_ / "cert.pem").string();
  auto client = make_client(options);

  // Fetched first to show that the TLS set-up works. The failure of "/down" can then only come
  // from the redirect and not from a rejected certificate.
  auto fine = client->send({.url = secure.url("/up")});
  ASSERT_TRUE(fine) << fine.error().message;
  EXPECT_EQ(fine->body, "secure");

  auto down = client->send({.url = secure.url("/down")});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, ErrorKind::Redirect);
  // The message names the refused target, so a user can see where the server wanted to send them.
  EXPECT_EQ(down.error().message, "Refused a redirect from https to http (" + downgrade + ")");

  // Without the test's certificate the system roots are used, and they don't know it.
  auto untrusted = make_client(platform::http::shared_client_options())->send({.url = secure.url("/up")});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, ErrorKind::Tls);
}

// Separates three outcomes: transfers that broke off or never started, which are errors; HTTP
// error statuses, which are answers; and URLs the client won't take at all.
TEST(HttpClient, ClassifiesFailuresAndReasonPhrases) {
  platform::testing::RawServer cut([](int fd) {
    platform::testing::read_request_head(fd);
    // Promises 100 bytes and delivers 9. The head is complete, so the failure belongs to
    // Stage::Body, and the short body must not pass for a whole one.
    platform::testing::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
  });
  platform::testing::RawServer odd([](int fd) {
    platform::testing::read_request_head(fd);
    // The phrase differs from the standard one on purpose: reason must repeat what the server
    // wrote, while status_text(503) gives the standard wording.
    platform::testing::write_all(fd, "HTTP/1.1 503 Busy Right Now\r\nContent-Length: 0\r\n\r\n");
  });
  LoopbackServer server;
  server->Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<html>not here</html>", "text/html");
  });
  server.start();
  auto client = make_client(platform::http::shared_client_options());

  auto truncated = client->send({.url = cut.url()});
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().kind, ErrorKind::Interrupted);
  EXPECT_EQ(truncated.error().stage, Stage::Body);

  auto missing = client->send({.url = server.url("/missing")});
  ASSERT_TRUE(missing) << "an HTTP error status is an answer, not a failure";
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->reason, "Not Found");
  EXPECT_EQ(missing->body, "<html>not here</html>");

  auto busy = client->send({.url = odd.url()});
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->reason, "Busy Right Now");
  EXPECT_EQ(platform::http::status_text(503), "503 Service Unavailable");
  // A code without a known phrase still gives a usable text with its number in front.
  EXPECT_EQ(platform::http::status_text(599), "599 <unknown status code>");
  EXPECT_EQ(platform::http::status_text(425), "425 Too Early");

  // A port nobody listens on: the server above is stopped and its port is free again.
  int closed_port = 0;
  {
    LoopbackServer gone;
    gone.start();
    closed_port = gone.port();
  }
  auto refused = client->send({.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Connect);
  EXPECT_EQ(refused.error().stage, Stage::Request);

  // A scheme the client doesn't speak is Invalid when asked for directly, whereas a redirect to
  // such a scheme gives ErrorKind::Redirect.
  auto bad = client->send({.url = "ftp://127.0.0.1/file"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::Invalid);
}

// Streaming hands over the body in pieces, and either handler can end the transfer by returning
// false. That and the cancel flag both end in ErrorKind::Cancelled.
TEST(HttpClient, StreamsTheBodyAndStopsWhenAskedTo) {
  LoopbackServer server;
  // 5 << 20 is 5,242,880 bytes, far more than libcurl passes on in one call, so on_data runs many
  // times and the early stop below has pieces left to refuse.
  const std::string big(5 << 20, 'v');
  server->Get("/big", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Range-Seen", req.get_header_value("Range"));
    res.set_content(big, "application/octet-stream");
  });
  serve_trickle(*server, "/slow", 100, 50ms);
  server.start();
  auto client = make_client(platform::http::shared_client_options());

  std::size_t received = 0;
  std::optional<platform::http::ResponseHead> seen;
  // The head is copied into seen, so it can be checked after the transfer without relying on the
  // reference given to on_head.
  platform::http::StreamHandlers handlers{
      .on_head = [&](const platform::http::ResponseHead& head) { seen = head; return true; },
      .on_data = [&](std::span<const std::byte> piece) { received += piece.size(); return true; }};
  auto head = client->stream({.url = server.url("/big"), .headers = {{"Range", "bytes=0-"}}}, handlers);
  ASSERT_TRUE(head) << head.error().message;
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->content_length(), big.size());
  // Looked up in lower case although the server sets "X-Range-Seen": header names are matched
  // without regard to case.
  EXPECT_EQ(seen->header("x-range-seen"), "bytes=0-");
  EXPECT_EQ(received, big.size());

  std::size_t pieces = 0;
  platform::http::StreamHandlers stop_early{
      .on_data = [&](std::span<const std::byte>) { return ++pieces < 3; }};
  auto stopped = client->stream({.url = server.url("/big")}, stop_early);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, ErrorKind::Cancelled);

  std::atomic<bool> cancel{false};
  // The flag is set from another thread in the middle of a transfer that would take about 5 s. The
  // 3 s bound below therefore shows that the client noticed the flag and did not run to the end.
  std::thread canceller([&] { std::this_thread::sleep_for(300ms); cancel = true; });
  const auto start = std::chrono::steady_clock::now();
  auto cancelled = client->send({.url = server.url("/slow"), .cancel = &cancel});
  // Joined before the assertions, because a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(HttpClient, SendsLargeBodiesWithoutWaitingForContinue) {
  LoopbackServer server;
  server->Post("/upload", [](const httplib::Request& req, httplib::Response& res) {
    // Echoes the size and not the body, which is enough to show that all 200000 bytes arrived.
    res.set_content(std::to_string(req.body.size()) + " " + req.get_header_value("Content-Type"), "text/plain");
  });
  server.start();
  auto client = make_client(platform::http::shared_client_options());
  const auto start = std::chrono::steady_clock::now();
  auto sent = client->send({.method = "POST",
                            .url = server.url("/upload"),
                            .headers = {{"Content-Type", "application/json"}},
                            .body = std::string(200000, 'j')});
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(sent->body, "200000 application/json");
  // libcurl by default waits up to one second for "100 Continue" before it sends a large body. A
  // wait of full length would break this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 800ms);
}

// The body of a request is optional, and an absent one differs from an empty one. Both send
// Content-Length 0, but only the empty string brings a Content-Type with it.
TEST(HttpClient, APostWithoutABodyClaimsNoContentType) {
  LoopbackServer server;
  server->Post("/empty", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Content-Length") + "|" + req.get_header_value("Content-Type"), "text/plain");
  });
  server.start();
  auto client = make_client(platform::http::shared_client_options());
  auto bare = client->send({.method = "POST", .url = server.url("/empty")});
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_EQ(bare->body, "0|");
  auto typed = client->send({.method = "POST", .url = server.url("/empty"), .body = std::string()});
  ASSERT_TRUE(typed) << typed.error().message;
  EXPECT_EQ(typed->body, "0|application/x-www-form-urlencoded") << "a body of its own, even empty, keeps libcurl's default";
}

// All threads use one client at the same time, and each request carries its own number, so an
// answer that reached the wrong thread would be noticed.
TEST(HttpClient, IsSafeToShareBetweenThreads) {
  LoopbackServer server;
  server->Get("/n", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_param_value("i"), "text/plain");
  });
  server.start();
  auto client = make_client(platform::http::shared_client_options());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the rest
    // is shared by reference and outlives them through the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // i stays below 100, so no two requests share a number: thread 3 at step 7 asks for 307.
        const std::string id = std::to_string(t * 100 + i);
        auto r = client->send({.url = server.url("/n?i=" + id)});
        // Threads only count good answers, and the check waits until after the join: 8 threads of
        // 20 requests give 160.
        if (r && r->body == id) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 160);
}

TEST(HttpClient, ReachesLoopbackHostsWithoutAnyProxy) {
  // A proxy on loopback that records what reaches it and answers everything itself.
  std::mutex lock;
  std::vector<std::string> proxied;
  LoopbackServer proxy;
  proxy->Get(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard hold(lock);
    proxied.push_back(req.target + " " + req.get_header_value("Authorization"));
    res.set_content("from the proxy", "text/plain");
  });
  proxy.start();
  LoopbackServer local;
  local->Get("/secret", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  local->Get("/hop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/secret"); });
  local.start();
  // The guards are kept in a vector so that the variables stay set beyond the loop, until the test
  // ends.
  std::vector<std::unique_ptr<platform::testing::ScopedEnv>> env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.push_back(std::make_unique<platform::testing::ScopedEnv>(name, proxy.url("")));
  }
  // An inherited exception list that covers loopback would let the test pass without the client's
  // own rule, so both spellings are cleared.
  env.push_back(std::make_unique<platform::testing::ScopedEnv>("no_proxy", std::nullopt));
  env.push_back(std::make_unique<platform::testing::ScopedEnv>("NO_PROXY", std::nullopt));
  auto client = make_client(platform::http::shared_client_options());
  const std::string port = std::to_string(local.port());
  for (const std::string& url : {"http://127.0.0.1:" + port + "/secret", "http://localhost:" + port + "/secret",
                                 "http://127.1:" + port + "/secret", "http://127.0.0.1:" + port + "/hop"}) {
    auto got = client->send({.url = url, .headers = {{"Authorization", "Bearer tok"}}});
    ASSERT_TRUE(got) << url << ": " << got.error().message;
    EXPECT_EQ(got->body, "direct") << url;
  }
  {
    std::lock_guard hold(lock);
    // front() is evaluated only when the check fails, and then the list has at least one entry.
    EXPECT_TRUE(proxied.empty()) << proxied.front();
  }
  // Any other host still goes through the proxy the environment names (which answers it here,
  // on loopback).
  auto elsewhere = client->send({.url = "http://198.51.100.7/x"});
  ASSERT_TRUE(elsewhere) << elsewhere.error().message;
  EXPECT_EQ(elsewhere->body, "from the proxy");
}

TEST(HttpClient, HttpsOrLoopbackUrls) {
  const std::pair<const char*, bool> cases[] = {
      {"https://downloads.example/a.img.xz", true},  {"HTTPS://downloads.example/a", true},
      {"http://127.0.0.1:8080/a", true},             {"http://127.8.9.10/a", true},
      {"http://localhost:1/a", true},                {"http://[::1]:80/a", true},
      {"http://downloads.example/a", false},         {"http://128.0.0.1/a", false},
      {"http://127.0.0.1.example/a", false},         {"http://10.42.0.1/a", false},
      {"ftp://downloads.example/a", false},          {"file:///etc/passwd", false},
      {"not a url", false},                          {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(platform::http::is_https_or_loopback(url), allowed) << url;
}

}  // namespace

namespace {

// Here the request's limit is the longer one: the answer takes 1200 ms, fails under the client's
// 400 ms and succeeds with 5 s. The two limits are thus not combined by taking the smaller.
TEST(HttpClient, ARequestsOwnTotalLimitReplacesTheClients) {
  LoopbackServer server;
  server->Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1200ms);
    res.set_content("late", "text/plain");
  });
  server.start();
  ClientOptions options;
  options.total_timeout = 400ms;
  auto client = make_client(options);
  Request request;
  request.url = server.url("/slow");
  auto short_limit = client->send(request);
  ASSERT_FALSE(short_limit);
  EXPECT_EQ(short_limit.error().kind, ErrorKind::Timeout);
  // Only this field changes between the two sends, so it alone accounts for the different outcome.
  request.time_limit = 5s;
  auto long_limit = client->send(request);
  ASSERT_TRUE(long_limit) << long_limit.error().message;
  EXPECT_EQ(long_limit->body, "late");
}

TEST(HttpClient, TellsThePeerAddressAndStaysOnIpv4WhenBoundToAnIpv4Address) {
  LoopbackServer server;
  server->Get("/here", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.start();
  ClientOptions options;
  options.local_address = "0.0.0.0";
  auto client = make_client(options);
  Request request;
  request.url = server.url("/here");
  std::string seen_in_head;
  platform::http::StreamHandlers handlers;
  // Records the address at the time of the callback, to check that it is known as soon as the head
  // arrives and not only in the final result.
  handlers.on_head = [&](const platform::http::ResponseHead& head) {
    seen_in_head = head.remote_address;
    return true;
  };
  auto head = client->stream(request, handlers);
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->remote_address, "127.0.0.1");
  EXPECT_EQ(seen_in_head, "127.0.0.1");

  // A server on IPv6 only is never reached: the client does not even try.
  httplib::Server v6;
  std::atomic<int> v6_hits{0};
  v6.Get("/here", [&](const httplib::Request&, httplib::Response& res) {
    ++v6_hits;
    res.set_content("ok", "text/plain");
  });
  v6.set_keep_alive_max_count(1);  // the plain client's idle connection must not hold stop()
  const int v6_port = v6.bind_to_any_port("::1");
  // Leaves before the serving thread exists, so there is nothing to join on this path.
  if (v6_port <= 0) GTEST_SKIP() << "no IPv6 loopback here";
  std::thread serving([&] { v6.listen_after_bind(); });
  while (!v6.is_running()) std::this_thread::sleep_for(10ms);
  request.url = fmt::format("http://[::1]:{}/here", v6_port);
  auto refused = client->send(request);
  // A client without a local address must reach the same server. Otherwise the refusal could come
  // from a broken IPv6 set-up instead of the binding.
  auto plain = make_client(ClientOptions{});
  auto reached = plain->send(request);
  // Stopped and joined ahead of the checks, since a failing ASSERT would leave the test with the
  // thread still running.
  v6.stop();
  serving.join();
  EXPECT_FALSE(refused);
  ASSERT_TRUE(reached) << reached.error().message;
  EXPECT_EQ(reached->remote_address, "::1");
  // One hit, from the plain client: the bound client's request never got as far as the server.
  EXPECT_EQ(v6_hits.load(), 1);
}

}  // namespace

// Each transfer of a bound client looks its local address up again; transfers on several
// threads at once must not trip over each other's look-ups (this crashed about one run in five).
TEST(HttpClient, ABoundClientServesManyThreadsAtOnce) {
  LoopbackServer server;
  server->Get("/here", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.start();
  ClientOptions options;
  options.local_address = "0.0.0.0";
  auto client = make_client(options);
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  // Sixteen threads with 40 requests each start many transfers close together, which gives
  // overlapping look-ups a good chance to occur.
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        Request request;
        request.url = server.url("/here");
        if (auto response = client->send(request); response && response->body == "ok") ++answered;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Every one of the 640 requests must be answered, so a single failed look-up is enough to fail
  // the test.
  EXPECT_EQ(answered.load(), 16 * 40);
}
