// Tang advertisements: a real advertisement from the Debian tang server on 127.0.0.1 (checked
// against curl's copy and verified with the server's own signing key by jose), and a fake
// server for every failure.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "flasher_ops/tang/tang_advertisement.hpp"
#include "platform_testing/loopback_server.hpp"
#include "platform_testing/tang_server.hpp"
#include "platform_testing/tool_run.hpp"
#include "support/ops_testing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using flasher_ops::tang::check_tang_advertisement;
using flasher_ops::tang::fetch_tang_adv;
using flasher_ops::tang::TangFetch;
using platform::testing::LoopbackServer;

// Checks how Tang advertisements are judged and fetched. The shape cases hand plain text to
// check_tang_advertisement; the other tests go through fetch, which runs the coroutine to its end
// on an io_context of its own and returns the body or the error text. Failures come from loopback
// servers, and the main one's handler reads the test's status and body variables, so a step sets
// them before it fetches.
platform::Result<std::string> fetch(std::string url, TangFetch limits = {}) {
  return ops_testing::run_await(fetch_tang_adv(std::move(url), limits));
}

const std::string not_json = "Tang advertisement is not JSON";
const std::string wrong_shape = "response is not a Tang advertisement (no payload/signatures)";

TEST(TangAdvertisement, AcceptsOnlyTheShapeOfASignature) {
  struct Case {
    std::string text;
    platform::Status expected;
  };
  // An empty Status means accepted. A string payload needs a string signature or a non-empty
  // signatures array, whose elements are not looked at: [1] passes and [] fails, unless a string
  // signature stands beside it. Text after the first JSON value makes the whole not JSON.
  const std::vector<Case> cases = {
      {R"({"payload":"e30","signature":"c2ln","protected":"x"})", {}},
      {R"({"payload":"e30","signatures":[{"protected":"x","signature":"y"}]})", {}},
      {R"({"payload":"e30","signatures":[1]})", {}},
      {" \n{\"payload\":\"\",\"signature\":\"\"}\n ", {}},
      {R"({"payload":"a","payload":"b","signature":"s"})", {}},
      {"<!doctype html><html>Tang</html>", platform::fail(not_json)},
      {"", platform::fail(not_json)},
      {R"({"payload":"e30","signature":"s"} {})", platform::fail(not_json)},
      {R"([{"payload":"e30","signature":"s"}])", platform::fail(wrong_shape)},
      {R"({"signature":"s"})", platform::fail(wrong_shape)},
      {R"({"payload":{},"signature":"s"})", platform::fail(wrong_shape)},
      {R"({"payload":"e30","signatures":[]})", platform::fail(wrong_shape)},
      {R"({"payload":"e30","signature":["s"]})", platform::fail(wrong_shape)},
      {R"({"payload":"e30","signatures":"s"})", platform::fail(wrong_shape)},
      {R"({"payload":"e30","signatures":[],"signature":"s"})", {}},
      {"\"payload\"", platform::fail(wrong_shape)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(check_tang_advertisement(c.text), c.expected);
  }
}

TEST(TangAdvertisement, FetchesARealAdvertisementFromTang) {
  if (auto missing = platform::testing::TangServer::unavailable()) GTEST_SKIP() << *missing;
  platform::testing::TangServer tang;
  // The blanks around the URL and its trailing slashes have to be dropped before /adv is added.
  auto adv = fetch(" \t" + tang.url("//") + " \n");
  ASSERT_TRUE(adv) << adv.error();
  // What the server sends to curl too: the same signed keys (each answer carries a fresh
  // ECDSA signature, so only the signed parts can be compared).
  const auto curl = platform::testing::run_tool({"curl", "-sS", "--fail", tang.url("/adv")});
  ASSERT_EQ(curl.exit_code, 0) << curl.output;
  const auto ours = nlohmann::json::parse(*adv);
  const auto theirs = nlohmann::json::parse(curl.output);
  EXPECT_EQ(ours.at("payload"), theirs.at("payload"));
  EXPECT_EQ(ours.at("protected"), theirs.at("protected"));
  // And signed by the server's own signing key.
  ops_testing::TempDir dir("tangadv");
  ops_testing::write_file(dir / "adv.jws", *adv);
  bool verified = false;
  // The directory can also hold a key that is not for signing, with which jose fails, so one
  // success is enough.
  for (const auto& key : fs::directory_iterator(tang.keys())) {
    verified |= platform::testing::run_tool({"jose", "jws", "ver", "-i", (dir / "adv.jws").string(), "-k",
                                             key.path().string()}).exit_code == 0;
  }
  EXPECT_TRUE(verified) << *adv;
}

TEST(TangAdvertisement, EveryFailureHasItsMessage) {
  LoopbackServer server;
  std::string body;
  int status = 200;
  std::vector<std::string> paths;
  std::mutex mutex;
  // cpp-httplib takes the first route that matches.
  server->Get("/slow/adv", [](const httplib::Request&, httplib::Response& res) {
    // Four times the 500 ms limit used below, so the client gives up first.
    std::this_thread::sleep_for(2s);
    res.set_content(R"({"payload":"","signature":""})", "application/json");
  });
  server->Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      paths.push_back(req.path);
    }
    res.status = status;
    res.set_content(body, "application/jose+json");
  });
  server.start();
  const std::string adv_url = server.url("/adv");

  body = "  {\"payload\": \"e30\",\n \"signature\": \"c2ln\"}\n";
  EXPECT_EQ(fetch(server.url("/")), body) << "returned as read, white space included";
  EXPECT_EQ(paths.back(), "/adv");
  body = "<html><body>Welcome</body></html>";
  EXPECT_EQ(fetch(server.url("")), platform::fail(not_json));
  body = "[1,2]";
  EXPECT_EQ(fetch(server.url("")), platform::fail(wrong_shape));
  status = 404;
  // This is not JSON either, yet the status is what gets reported. The three slashes passed to url
  // are gone from the address in the message.
  body = "not here";
  EXPECT_EQ(fetch(server.url("///")), platform::fail("Tang returned 404 Not Found for " + adv_url));
  status = 503;
  EXPECT_EQ(fetch(server.url("")), platform::fail("Tang returned 503 Service Unavailable for " + adv_url));

  status = 200;
  // 2000 spaces and 29 bytes of a valid advertisement make 2029 bytes, so the limit of 1000 is the
  // one reason to refuse it.
  body = std::string(2000, ' ') + R"({"payload":"","signature":""})";
  auto long_answer = fetch(server.url(""), {.max_bytes = 1000});
  ASSERT_FALSE(long_answer);
  EXPECT_EQ(long_answer.error(), "reading Tang advertisement: The answer is longer than 1000 bytes");

  const auto requests = paths.size();
  // The scheme must be in lower case and followed by something other than slashes.
  for (std::string bad : {"HTTP://127.0.0.1/", "127.0.0.1:7500", "https:////", " ftp://tang.example ", ""}) {
    EXPECT_EQ(fetch(bad), platform::fail("Tang URL must start with http:// or https://")) << bad;
  }
  EXPECT_EQ(paths.size(), requests) << "no request without a good scheme";

  const auto started = std::chrono::steady_clock::now();
  auto slow = fetch(server.url("/slow"), {.time_limit = 500ms});
  ASSERT_FALSE(slow);
  // rfind from position 0 tests for a prefix; the text after the last colon comes from the
  // transport and is not pinned.
  EXPECT_EQ(slow.error().rfind("could not reach Tang at " + server.url("/slow/adv") + ": ", 0), 0u) << slow.error();
  // This bound is below the handler's 2 s, which shows that the limit ended the wait and not the
  // answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1800ms);

  std::string closed;
  {
    LoopbackServer gone;
    gone.start();
    // The end of the block destroys the server, so it no longer listens at the saved address.
    closed = gone.url("");
  }
  auto refused = fetch(closed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("could not reach Tang at " + closed + "/adv: ", 0), 0u) << refused.error();

  // The header promises 500 bytes and 11 follow. The 200 has arrived by then, so the error belongs
  // to reading the body and not to reaching the server.
  platform::testing::RawServer cut([](int fd) {
    platform::testing::read_request_head(fd);
    platform::testing::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"payload\":");
  });
  auto cut_off = fetch(cut.url(""));
  ASSERT_FALSE(cut_off);
  EXPECT_EQ(cut_off.error().rfind("reading Tang advertisement: ", 0), 0u) << cut_off.error();
}

}  // namespace
