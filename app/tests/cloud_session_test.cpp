// The cloud session store and its two quick commands.
#include <gtest/gtest.h>

#include "cloud/cloud_state.hpp"
#include "support/fake_command_host.hpp"

namespace velmora_flasher::dispatcher {
namespace {

using testing::call_command;
using testing::FakeCommandHost;

// Checks the cloud session store by its own functions and then through the commands cloud_account
// and cloud_sign_out, which a fake host runs on the same CloudState. Setting a session replaces
// token and account together, and setting nullopt clears both. With no session the account reads
// as nullopt while the token reads as an empty string, so the two getters report absence
// differently.
TEST(CloudState, StartsSignedOutAndReplacesTheWholeSession) {
  cloud::CloudState state;
  EXPECT_EQ(cloud::cloud_account(state).value(), std::nullopt);
  EXPECT_EQ(cloud::cloud_session_token(state).value(), "");

  ASSERT_TRUE(cloud::cloud_session_set(state, cloud::CloudSession{"tok-1", "ops@example.com"}));
  EXPECT_EQ(cloud::cloud_account(state).value(), "ops@example.com");
  EXPECT_EQ(cloud::cloud_session_token(state).value(), "tok-1");

  ASSERT_TRUE(cloud::cloud_session_set(state, cloud::CloudSession{" tok-2 ", "b@example.com"}));
  EXPECT_EQ(cloud::cloud_session_token(state).value(), " tok-2 ") << "kept exactly as received";

  ASSERT_TRUE(cloud::cloud_session_set(state, std::nullopt));
  EXPECT_EQ(cloud::cloud_account(state).value(), std::nullopt);
  EXPECT_EQ(cloud::cloud_session_token(state).value(), "");
}

TEST(CloudCommands, AccountAnswersTheEmailOrNullAndSignOutForgetsTheSession) {
  auto host = std::make_shared<FakeCommandHost>();
  // The host manages no CloudState yet. The command must still answer exactly once, with an error,
  // and not leave the caller without a reply.
  auto unregistered = call_command(host, "cloud_account", nlohmann::json::object());
  ASSERT_EQ(unregistered.answers.size(), 1u);
  EXPECT_FALSE(unregistered.answers[0]);

  cloud::CloudState state;
  host->manage(state);
  auto signed_out = call_command(host, "cloud_account", nlohmann::json::object());
  ASSERT_TRUE(signed_out.answered_on_return);
  ASSERT_TRUE(signed_out.answers[0]) << signed_out.answers[0].error();
  // The answer is a Result around JSON: the check above is for success, and this one compares the
  // value inside with JSON null.
  EXPECT_EQ(*signed_out.answers[0], nullptr);

  ASSERT_TRUE(cloud::cloud_session_set(state, cloud::CloudSession{"secret-token", "ops@example.com"}));
  auto account = call_command(host, "cloud_account", nlohmann::json::object());
  ASSERT_TRUE(account.answers[0]) << account.answers[0].error();
  EXPECT_EQ(*account.answers[0], "ops@example.com") << "the token never reaches the page";

  auto out = call_command(host, "cloud_sign_out", nlohmann::json::object());
  ASSERT_TRUE(out.answered_on_return);
  ASSERT_TRUE(out.answers[0]) << out.answers[0].error();
  EXPECT_EQ(*out.answers[0], nullptr);
  // A null answer alone would not show that anything was forgotten, so the state itself is read.
  EXPECT_EQ(cloud::cloud_account(state).value(), std::nullopt);
  EXPECT_EQ(cloud::cloud_session_token(state).value(), "");
}

}  // namespace
}  // namespace velmora_flasher::dispatcher
