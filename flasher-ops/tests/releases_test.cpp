// Release lists from a loopback server standing in for the three download hosts: the strict
// reader, the per-channel answers and the walk stable -> staging -> development.
#include "flasher_ops/releases/releases.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "platform_testing/loopback_server.hpp"
#include "support/ops_testing.hpp"

namespace {

using namespace flasher_ops::releases;

// Each ReleaseHosts test sets canned answers per channel, calls list_releases() through list(),
// and checks both the result and the recorded request paths. The server's handler and the test
// body share answers_ and requests_, so both sides take lock_. A channel without an answer gives
// 404, which the walk tests use as a failing host. The ReleaseIndex tests need no server: they
// hand text to parse_releases() or look up hosts directly. This sample list has unknown keys at
// three levels and a min_card_bytes that the answer must not repeat.
const std::string one_release = R"({"releases":[{"version":"v0.5.0","prerelease":false,"created_at":"2026-11-02T10:00:00Z",
  "extra":{"ignored":[1,2]},
  "image":{"filename":"velmora-lite-v0.5.0.img.xz","extension":"img.xz","size":812345678,
           "download_url":"https://dl.test/lite/velmora-lite-v0.5.0.img.xz",
           "checksum_url":"https://dl.test/lite/velmora-lite-v0.5.0.img.xz.sha256","note":"x"}}],
  "min_card_bytes":8000000000,"generated":"today"})";

// One server plays the three hosts: a path prefix per channel.
class ReleaseHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    server_->Get(R"(/(stable|staging|development)/([^/]+)/releases.json)",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   std::lock_guard guard(lock_);
                   // Recorded before the answer is looked up, so requests that end in 404 count
                   // too. "/stable/lite/releases.json" is kept as "stable/lite".
                   requests_.push_back(std::string(req.matches[1]) + "/" + std::string(req.matches[2]));
                   auto it = answers_.find(req.matches[1]);
                   if (it == answers_.end()) {
                     res.status = 404;
                     return;
                   }
                   res.status = it->second.first;
                   res.set_content(it->second.second, "application/json");
                 });
    server_.start();
    // Built after start() because the address carries the server's port. The scheme is a field of
    // its own, so the hosts hold only address, port and channel prefix.
    const std::string base = "127.0.0.1:" + std::to_string(server_.port());
    endpoints_.stable_host = base + "/stable";
    endpoints_.staging_host = base + "/staging";
    endpoints_.development_host = base + "/development";
    endpoints_.scheme = "http";
    endpoints_.client = *platform::http::Client::create(platform::http::shared_client_options());
  }
  // Replaces the channel's earlier answer, whatever board is asked for, so a test can change it
  // between two calls.
  void answer(const std::string& channel, int status, const std::string& body) {
    std::lock_guard guard(lock_);
    answers_[channel] = {status, body};
  }
  // Runs the coroutine to its result. endpoints_ is read at the call, so a test may point a host
  // elsewhere first.
  platform::Result<ReleasesResponse> list(std::optional<std::string> channel, std::optional<std::string> board) {
    return ops_testing::run_await(list_releases(std::move(channel), std::move(board), endpoints_));
  }
  // Returns a copy made under the lock, which the caller can compare without holding it.
  std::vector<std::string> requests() {
    std::lock_guard guard(lock_);
    return requests_;
  }

  platform::testing::LoopbackServer server_;
  ReleaseEndpoints endpoints_;
  std::mutex lock_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::string> requests_;
};

TEST_F(ReleaseHosts, AChannelIsAnsweredAsItComesWithTheFixedCardSize) {
  answer("stable", 200, one_release);
  auto stable = list("stable", std::nullopt);
  ASSERT_TRUE(stable) << stable.error();
  // Without a board the folder asked for is "lite".
  EXPECT_EQ(requests(), (std::vector<std::string>{"stable/lite"}));
  // "extra", "note" and "generated" are dropped, the absent uncompressed_size is written as null,
  // and 3500000000 replaces the 8000000000 that the host sent.
  EXPECT_EQ(to_json(*stable).dump(),
            R"({"releases":[{"version":"v0.5.0","prerelease":false,"created_at":"2026-11-02T10:00:00Z",)"
            R"("image":{"filename":"velmora-lite-v0.5.0.img.xz","extension":"img.xz","size":812345678,)"
            R"("uncompressed_size":null,"download_url":"https://dl.test/lite/velmora-lite-v0.5.0.img.xz",)"
            R"("checksum_url":"https://dl.test/lite/velmora-lite-v0.5.0.img.xz.sha256"}}],"min_card_bytes":3500000000})");

  // For a named channel an empty list is a success, while the walk over the channels passes it by.
  // The body has no min_card_bytes, yet the answer has the fixed one.
  answer("staging", 200, R"({"releases":[]})");
  auto empty = list("staging", "radxa-zero3e");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->releases.empty());
  EXPECT_EQ(empty->min_card_bytes, answered_min_card_bytes);
  // The board's name is not always its folder: "radxa-zero3e" is asked for under "radxa-zero3".
  EXPECT_EQ(requests().back(), "staging/radxa-zero3");

  // No answer is set for development yet, so the handler gives its 404.
  auto missing = list("development", "rpi");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "HTTP 404 Not Found");
  answer("development", 503, "busy");
  EXPECT_EQ(list("development", "rpi").error(), "HTTP 503 Service Unavailable");
  answer("development", 299, one_release);
  EXPECT_TRUE(list("development", "rpi")) << "any 2xx status is an answer";
}

TEST_F(ReleaseHosts, BadBoardsAndChannelsFailBeforeAnyRequest) {
  auto board = list("stable", "foo");
  ASSERT_FALSE(board);
  EXPECT_TRUE(board.error().starts_with("Unknown board: foo (expected rpi|orangepi5|")) << board.error();
  auto channel = list("beta", std::nullopt);
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error(), "Unknown channel: beta (expected stable|development|staging)");
  // Both names are checked before the network is used, so the handler saw nothing.
  EXPECT_TRUE(requests().empty());
}

TEST_F(ReleaseHosts, WithoutAChannelTheFirstChannelWithReleasesAnswers) {
  // Stable is left unset and gives 404, staging is empty. The walk must get past a failing host as
  // well as an empty list before development answers.
  answer("staging", 200, R"({"releases":[]})");
  answer("development", 200, one_release);
  auto walked = list(std::nullopt, std::nullopt);
  ASSERT_TRUE(walked) << walked.error();
  EXPECT_EQ(walked->releases.size(), 1u);
  EXPECT_EQ(requests(), (std::vector<std::string>{"stable/lite", "staging/lite", "development/lite"}));

  answer("stable", 200, one_release);
  ASSERT_TRUE(list(std::nullopt, "rpi"));
  // Three requests from the first walk and one from the second, which ends at stable: 3 + 1 = 4.
  EXPECT_EQ(requests().size(), 4u) << "later channels are not asked";
}

TEST_F(ReleaseHosts, WhenNoChannelHasReleasesOnlyTheLastNoteIsKept) {
  // Three different failures in walk order: an error status, a body that cannot be parsed and an
  // empty list. The message names only development, the last one asked.
  answer("stable", 500, "down");
  answer("staging", 200, "not json");
  answer("development", 200, R"({"releases":[]})");
  auto none = list(std::nullopt, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No releases available on any channel (development: empty)");

  answer("development", 404, "");
  none = list(std::nullopt, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No releases available on any channel (development: HTTP 404 Not Found)");
}

TEST_F(ReleaseHosts, AServerThatIsGoneFailsToFetch) {
  // Port 1 is expected to have no listener, so connecting fails. Only the start of the message is
  // compared, since the rest depends on the cause of the failure.
  endpoints_.stable_host = "127.0.0.1:1/stable";
  auto gone = list("stable", std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("Failed to fetch releases: ")) << gone.error();
}

TEST_F(ReleaseHosts, AListThatNeverEndsIsCutOff) {
  platform::testing::RawServer endless(platform::testing::write_endless_answer);
  endpoints_.stable_host = "127.0.0.1:" + std::to_string(endless.port()) + "/stable";
  auto endless_list = list("stable", std::nullopt);
  ASSERT_FALSE(endless_list);
  // The limit is 4 * 1024 * 1024 bytes. Going over it is reported as a parse failure, not as a
  // failed fetch.
  EXPECT_EQ(endless_list.error(), "Failed to parse releases: The answer is longer than 4194304 bytes");
}

TEST(ReleaseIndex, TheReaderIsStrict) {
  const std::string image =
      R"("image":{"filename":"f","extension":"img.xz","size":1,"download_url":"d","checksum_url":"c"})";
  const std::string release = R"({"version":"v1","prerelease":true,"created_at":"t",)" + image + "}";
  struct Case {
    std::string what;
    std::string text;
    bool readable;
  };
  // Keys the reader knows may not repeat, unknown ones may. min_card_bytes may be absent but not
  // null, while uncompressed_size may be either. Negative sizes, fractions and numbers in quotes
  // are refused, and after the closing brace only white space may follow.
  const Case cases[] = {
      {"minimal", R"({"releases":[)" + release + "]}", true},
      {"trailing white space", R"({"releases":[]}  )" "\n", true},
      {"min_card_bytes integer", R"({"releases":[],"min_card_bytes":8000000000})", true},
      {"uncompressed_size null", R"({"releases":[{"version":"v1","prerelease":true,"created_at":"t","image":{"filename":"f","extension":"e","size":1,"uncompressed_size":null,"download_url":"d","checksum_url":"c"}}]})", true},
      {"unknown key twice", R"({"releases":[],"x":1,"x":2})", true},
      {"no releases", R"({"min_card_bytes":1})", false},
      {"releases twice", R"({"releases":[],"releases":[]})", false},
      {"min_card_bytes null", R"({"releases":[],"min_card_bytes":null})", false},
      {"min_card_bytes negative", R"({"releases":[],"min_card_bytes":-1})", false},
      {"min_card_bytes fraction", R"({"releases":[],"min_card_bytes":1.5})", false},
      {"min_card_bytes string", R"({"releases":[],"min_card_bytes":"1"})", false},
      {"missing checksum_url", R"({"releases":[{"version":"v1","prerelease":true,"created_at":"t","image":{"filename":"f","extension":"e","size":1,"download_url":"d"}}]})", false},
      {"prerelease as string", R"({"releases":[{"version":"v1","prerelease":"yes","created_at":"t",)" + image + "}]}", false},
      {"size negative", R"({"releases":[{"version":"v1","prerelease":true,"created_at":"t","image":{"filename":"f","extension":"e","size":-1,"download_url":"d","checksum_url":"c"}}]})", false},
      {"trailing text", R"({"releases":[]} x)", false},
      {"not an object", R"([])", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_releases(c.text);
    // error() is read only when parsing failed; a case accepted by mistake prints just its name.
    EXPECT_EQ(parsed.has_value(), c.readable) << c.what << ": " << (parsed ? "" : parsed.error());
  }
  auto with_size = parse_releases(R"({"releases":[{"version":"v1","prerelease":false,"created_at":"t","image":{"filename":"f","extension":"e","size":1,"uncompressed_size":4000000000,"download_url":"d","checksum_url":"c"}}]})");
  ASSERT_TRUE(with_size);
  // 4000000000 is above 2147483647, so a signed 32-bit field could not hold it.
  EXPECT_EQ(with_size->releases[0].image.uncompressed_size, 4000000000u);
}

TEST(ReleaseIndex, ChannelsHaveHosts) {
  const auto endpoints = default_endpoints();
  // Goes over the walk's own list, so a channel added there without a host fails here.
  for (auto channel : channel_walk) {
    auto host = download_host_for(channel, endpoints);
    ASSERT_TRUE(host);
    EXPECT_FALSE(host->empty());
  }
  EXPECT_NE(*download_host_for("stable"), *download_host_for("staging"));
  // Channel names are matched with their case.
  EXPECT_FALSE(download_host_for("Stable"));
}

}  // namespace
