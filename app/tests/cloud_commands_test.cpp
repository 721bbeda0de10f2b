// The cloud commands through the dispatcher against a stand-in Velmora Cloud on 127.0.0.1
// (VELMORA_API_URL points there): the sign-in loop, the session store and the signed-out rule,
// what the front end receives, and a sign-out while a request is on its way.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "cloud/cloud_state.hpp"
#include "flasher_ops/cloud/cloud_request.hpp"
#include "platform_testing/scoped_env.hpp"
#include "platform_testing/scripted_server.hpp"
#include "support/fake_command_host.hpp"

namespace velmora_flasher::dispatcher {
namespace {

using namespace std::chrono_literals;
using platform::testing::ScopedEnv;
using platform::testing::ScriptedReply;
using platform::testing::ScriptedServer;
using testing::call_command;
using testing::FakeCommandHost;

// Plays the page's side of the cloud commands: a test queues replies on a local server, runs
// commands through a fake host, and compares the answers with what the page should get and, where
// it matters, the requests the server saw. Replies are used up in the order they were queued, so
// the calls must follow that order. The session lives in state_, which the helpers set and read
// directly, past the dispatcher. Together the tests fix when a session is stored, kept or cleared.
const std::string signed_out(flasher_ops::cloud::signed_out_message);
const nlohmann::json no_args = nlohmann::json::object();

// Member order matters here. The server must exist before api_url_ can point the environment at
// it, and since members are destroyed in reverse, the variable is put back before the server goes
// away.
class CloudCommands : public ::testing::Test {
 protected:
  // By the time this body runs the default member initialisers have been applied, so host_ is
  // already set although it is declared last.
  CloudCommands() : api_url_("VELMORA_API_URL", cloud_.url()) { host_->manage(state_); }

  // The one answer of a call, keys in the order the page receives them; a message comes back
  // as a JSON string marked "error: ".
  nlohmann::ordered_json call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto record = call_command(host_, name, std::move(args));
    // ASSERT needs a function returning void, so the helper records the failure and then returns
    // null before it could index an empty list.
    EXPECT_EQ(record.ordered_answers.size(), 1u) << name;
    if (record.ordered_answers.size() != 1) return nullptr;
    if (!record.ordered_answers[0]) return "error: " + record.ordered_answers[0].error();
    return *record.ordered_answers[0];
  }
  void sign_in_as(const std::string& token, const std::string& email) {
    ASSERT_TRUE(cloud::cloud_session_set(state_, cloud::CloudSession{token, email}));
  }
  std::optional<std::string> account() { return cloud::cloud_account(state_).value(); }

  ScriptedServer cloud_;
  ScopedEnv api_url_;
  cloud::CloudState state_;
  std::shared_ptr<FakeCommandHost> host_ = std::make_shared<FakeCommandHost>();
};

// Walks through a whole sign-in. A 202 and a 200 without a session token both mean "pending"; only
// the reply with a token and an address stores a session.
TEST_F(CloudCommands, SignInStoresTheSessionWhenThePollCompletes) {
  cloud_.reply(200, R"({"token":"sess-1","auth_url":"https://login.example/sess-1"})");
  cloud_.reply(202, "");
  cloud_.reply(200, R"({"status":"waiting"})");
  cloud_.reply(200, R"({"session_token":"bearer-secret-1","user":{"email":"ops@example.com"}})");

  // dump() compares text, so key order counts as well, and so does the renaming of auth_url to
  // authUrl.
  EXPECT_EQ(call("cloud_sign_in_start").dump(), R"({"token":"sess-1","authUrl":"https://login.example/sess-1"})");
  EXPECT_EQ(call("cloud_sign_in_poll", {{"token", "sess-1"}}).dump(), R"({"status":"pending"})");
  EXPECT_EQ(account(), std::nullopt);
  EXPECT_EQ(call("cloud_sign_in_poll", {{"token", "sess-1"}}).dump(), R"({"status":"pending"})");
  const auto done = call("cloud_sign_in_poll", {{"token", "sess-1"}});
  EXPECT_EQ(done.dump(), R"({"status":"signedIn","email":"ops@example.com"})");
  // The bearer token must stay out of the answer: the page learns only the address.
  EXPECT_EQ(done.dump().find("bearer-secret-1"), std::string::npos);
  EXPECT_EQ(call("cloud_account"), "ops@example.com");
  EXPECT_EQ(cloud::cloud_session_token(state_).value(), "bearer-secret-1");

  auto seen = cloud_.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "POST /v1/oauth2/user/sessions");
  // Request 0 started the sign-in; 1 to 3 are the polls, which go out without an Authorization
  // header because no session exists yet.
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(seen[i].method + " " + seen[i].target, "GET /v1/oauth2/user/sessions/poll/sess-1");
    EXPECT_EQ(seen[i].header("Authorization"), std::nullopt);
  }

  // The session is sent from now on, and never comes back to the page.
  cloud_.reply(200, R"([{"id":"k1","label":"hawk","createdAt":"2026-12-01T10:00:00Z"}])");
  const auto cards = call("cloud_list_cards");
  // The server left out the last three fields; the page still gets them, as null.
  EXPECT_EQ(cards.dump(), R"([{"id":"k1","label":"hawk","createdAt":"2026-12-01T10:00:00Z","lostAt":null,)"
                          R"("lastUnlockAt":null,"lastUnlockIp":null}])");
  EXPECT_EQ(cloud_.requests().back().header("Authorization"), "Bearer bearer-secret-1");

  // A later sign-in replaces the account.
  cloud_.reply(200, R"({"session_token":"bearer-secret-2","user":{"email":"other@example.com"}})");
  EXPECT_EQ(call("cloud_sign_in_poll", {{"token", "sess-2"}}).dump(), R"({"status":"signedIn","email":"other@example.com"})");
  EXPECT_EQ(call("cloud_account"), "other@example.com");
}

// Queues four ways for a poll to fail. A 404 means an expired sign-in, with or without a body. A
// 401 here is an ordinary error and does not sign out, unlike a 401 to the authenticated commands.
// The last reply has a token but no address, so it is refused as a whole.
TEST_F(CloudCommands, AFailedPollLeavesTheStoredSessionAlone) {
  sign_in_as("kept-token", "ops@example.com");
  cloud_.reply(404, "");
  cloud_.reply(404, R"({"message":"unknown session"})");
  cloud_.reply(401, R"({"message":"nope"})");
  cloud_.reply(200, R"({"user":{},"session_token":"s"})");
  EXPECT_EQ(call("cloud_sign_in_poll", {{"token", "expired"}}), "error: The sign-in expired. Start it again.");
  EXPECT_EQ(call("cloud_sign_in_poll", {{"token", "never-issued"}}), "error: The sign-in expired. Start it again.");
  EXPECT_EQ(call("cloud_sign_in_poll", {{"token", "t"}}), "error: Velmora Cloud returned 401 Unauthorized: nope");
  EXPECT_EQ(call("cloud_sign_in_poll", {{"token", "t"}}), "error: unexpected sign-in response: error decoding response body");
  EXPECT_EQ(account(), "ops@example.com");
  EXPECT_EQ(cloud::cloud_session_token(state_).value(), "kept-token");
}

TEST_F(CloudCommands, WithoutASessionNothingIsSentAndABlankOneIsForgotten) {
  for (const char* name : {"cloud_list_cards", "cloud_create_keyset", "cloud_mark_lost", "cloud_provision_device"}) {
    // One object holds the arguments of all the commands in the loop; those that a command does
    // not use do no harm.
    const nlohmann::json args = {{"label", "l"}, {"id", "k"}, {"deviceName", "d"}};
    EXPECT_EQ(call(name, args), "error: " + signed_out) << name;
  }
  EXPECT_EQ(call("cloud_account"), nullptr);

  // A token of blanks counts as no session, but only once a command needs it: the address is still
  // shown before the list call and gone after it.
  sign_in_as("   ", "blank@example.com");
  EXPECT_EQ(call("cloud_account"), "blank@example.com");
  EXPECT_EQ(call("cloud_list_cards"), "error: " + signed_out);
  EXPECT_EQ(call("cloud_account"), nullptr) << "the failure forgets the session with its address";
  // Covers the blank token too: neither part of the test may have reached the server.
  EXPECT_TRUE(cloud_.requests().empty());
}

// The status alone decides: the message in the body is not passed on, and the page gets the fixed
// signed-out text.
TEST_F(CloudCommands, A401ToAnyAuthenticatedCommandSignsOut) {
  const std::pair<const char*, nlohmann::json> commands[] = {
      {"cloud_list_cards", no_args},
      {"cloud_create_keyset", {{"label", "hawk"}}},
      {"cloud_mark_lost", {{"id", "k1"}}},
      {"cloud_provision_device", {{"deviceName", "hawk"}}},
  };
  for (const auto& [name, args] : commands) {
    // Signs in anew on each round, because the 401 of the round before cleared the session.
    sign_in_as("tok", "ops@example.com");
    cloud_.reply(401, R"({"message":"whatever the body says"})");
    EXPECT_EQ(call(name, args), "error: " + signed_out) << name;
    EXPECT_EQ(call("cloud_account"), nullptr) << name;
  }
}

// Shows how the error text is made: the "error" member when the body is JSON, nothing after the
// colon when it is empty, and the raw body when it is not JSON. A 200 that lacks required fields
// is an error too, and none of these ends the session.
TEST_F(CloudCommands, OtherFailuresKeepTheSession) {
  sign_in_as("tok", "ops@example.com");
  cloud_.reply(500, R"({"error":"maintenance"})");
  cloud_.reply(200, R"({"id":"k"})");
  cloud_.reply(404, "");
  cloud_.reply(403, "<html>no</html>");
  EXPECT_EQ(call("cloud_list_cards"), "error: Velmora Cloud returned 500 Internal Server Error: maintenance");
  EXPECT_EQ(call("cloud_create_keyset", {{"label", "x"}}), "error: unexpected key set response: error decoding response body");
  EXPECT_EQ(call("cloud_mark_lost", {{"id", "gone"}}), "error: Velmora Cloud returned 404 Not Found: ");
  EXPECT_EQ(call("cloud_provision_device", {{"deviceName", "x"}}),
            "error: Velmora Cloud returned 403 Forbidden: <html>no</html>");
  EXPECT_EQ(call("cloud_account"), "ops@example.com");

  // No cloud at all.
  int closed_port = 0;
  {
    ScriptedServer gone;
    closed_port = gone.port();
  }
  // Overrides the fixture's address until the test ends, then restores it.
  ScopedEnv nowhere("VELMORA_API_URL", "http://127.0.0.1:" + std::to_string(closed_port));
  const auto unreachable = call("cloud_list_cards");
  ASSERT_TRUE(unreachable.is_string());
  EXPECT_TRUE(unreachable.get<std::string>().starts_with("error: could not reach Velmora Cloud: ")) << unreachable;
  EXPECT_EQ(call("cloud_account"), "ops@example.com");
}

// Follows each record from the server's reply to the page's answer. The reply lists url before id
// and signature before payload; the answer comes back in its own fixed order.
TEST_F(CloudCommands, KeySetsAndProvisioningAnswerTheirRecords) {
  sign_in_as("tok", "ops@example.com");
  cloud_.reply(201, R"({"url":"https://tang.example/v1/tang/k9","id":"k9",
                        "advertisement":{"signature":"s","payload":"p","protected":"r"}})");
  cloud_.reply(204, "");
  cloud_.reply(200, R"({"provision_token":"prov-1","expires_in":600})");
  // An empty label is accepted and sent as it stands, as the first request body below shows.
  EXPECT_EQ(call("cloud_create_keyset", {{"label", ""}}).dump(),
            R"({"id":"k9","url":"https://tang.example/v1/tang/k9",)"
            R"("advertisement":{"payload":"p","protected":"r","signature":"s"}})");
  // A 204 has no body, and the page receives null.
  EXPECT_EQ(call("cloud_mark_lost", {{"id", "k9"}}), nullptr);

  // The issuer is the base the request went to, without the trailing slashes.
  ScopedEnv slashed("VELMORA_API_URL", "  " + cloud_.url() + "//  ");
  EXPECT_EQ(call("cloud_provision_device", {{"deviceName", "hawk"}}).dump(),
            R"({"issuer":")" + cloud_.url() + R"(","token":"prov-1"})");

  auto seen = cloud_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body, R"({"label":""})");
  EXPECT_EQ(seen[1].target, "/v1/me/tang/keysets/k9/lost");
  EXPECT_EQ(seen[2].target, "/v1/oauth2/device/provision");
  // The page says deviceName, the service device_name.
  EXPECT_EQ(seen[2].body, R"({"device_name":"hawk"})");
}

// Tries a missing key, a number, a null and a key in the wrong spelling. The test is signed in, so
// it is the argument check and not the signed-out rule that stops these calls.
TEST_F(CloudCommands, ArgumentsAreCheckedBeforeAnythingIsSent) {
  sign_in_as("tok", "ops@example.com");
  EXPECT_EQ(call("cloud_create_keyset"), "error: invalid args `label` for command `cloud_create_keyset`: command cloud_create_keyset missing required key label");
  EXPECT_EQ(call("cloud_mark_lost", {{"id", 5}}),
            "error: invalid args `id` for command `cloud_mark_lost`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(call("cloud_sign_in_poll", {{"token", nullptr}}),
            "error: invalid args `token` for command `cloud_sign_in_poll`: invalid type: null, expected a string");
  EXPECT_EQ(call("cloud_provision_device", {{"device_name", "x"}}),
            "error: invalid args `deviceName` for command `cloud_provision_device`: command cloud_provision_device missing required key deviceName");
  EXPECT_TRUE(cloud_.requests().empty());
}

// The cloud holds its answer until the test lets it go; meanwhile the operator signs out from
// another call. The sign-out must not wait for the request, and the request's outcome then
// follows the signed-out rule against whatever is stored when it ends.
TEST_F(CloudCommands, SigningOutWhileARequestRunsNeitherWaitsNorDeadlocks) {
  // `answer` is compared with dump(), so an expected message carries its JSON quotes.
  // `account_after` is the address stored once the request has ended.
  struct Case {
    int status;
    std::string body;
    bool sign_in_again;  // a new sign-in lands while the request is still running
    std::string answer;
    std::optional<std::string> account_after;
  };
  // The first case still gets its list although the session went away meanwhile. The third keeps
  // the new sign-in, since a 500 does not clear the session.
  const Case cases[] = {
      {200, "[]", false, "[]", std::nullopt},
      {401, "", false, "\"error: " + signed_out + "\"", std::nullopt},
      {500, "", true, "\"error: Velmora Cloud returned 500 Internal Server Error: \"", "new@example.com"},
      // The rule clears whatever is stored when the failure arrives.
      {401, "", true, "\"error: " + signed_out + "\"", std::nullopt},
  };
  for (const auto& c : cases) {
    sign_in_as("tok", "ops@example.com");
    std::promise<void> release;
    // A shared future can be copied into the reply's callback. The wait there is limited to 20
    // seconds, so a test that never releases it cannot hold the server for ever.
    auto released = release.get_future().share();
    // The server keeps the requests of earlier cases, so the wait below counts from here.
    const std::size_t before = cloud_.requests().size();
    cloud_.reply(ScriptedReply{.status = c.status, .body = c.body, .before = [released] { released.wait_for(20s); }});

    nlohmann::json answer;
    // The request runs on its own thread with its own host but the same state_, so both calls work
    // on one session store.
    std::thread running([&] {
      auto other_host = std::make_shared<FakeCommandHost>();
      other_host->manage(state_);
      auto record = call_command(other_host, "cloud_list_cards", no_args);
      if (record.answers.size() != 1) answer = "no answer";
      else if (!record.answers[0]) answer = "error: " + record.answers[0].error();
      else answer = *record.answers[0];
    });
    // The request must have arrived before the sign-out. Otherwise the command could find no
    // session and send nothing.
    ASSERT_TRUE(cloud_.wait_for_requests(before + 1));

    const auto began = std::chrono::steady_clock::now();
    auto out = call_command(host_, "cloud_sign_out", no_args);
    EXPECT_TRUE(out.answered_on_return);
    // The reply is held for up to 20 seconds, so a sign-out that waited for it would go well past
    // this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    EXPECT_EQ(call("cloud_account"), nullptr);
    // Lands between the sign-out and the held reply, so the reply meets a session other than the
    // one it was sent with.
    if (c.sign_in_again) sign_in_as("new-token", "new@example.com");

    // Release first, then join: the other way round, the join would sit out the 20 seconds.
    // `answer` is read only after the join, when the other thread has finished writing it.
    release.set_value();
    running.join();
    EXPECT_EQ(answer.dump(), c.answer) << c.status;
    EXPECT_EQ(account(), c.account_after) << c.status;
  }
}

}  // namespace
}  // namespace velmora_flasher::dispatcher
