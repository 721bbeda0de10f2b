// The two quick cloud-session commands: who is signed in, and forgetting the session locally
// (nothing is sent to the cloud; the token is not revoked).
#include "cloud/cloud_state.hpp"
#include "dispatcher/command_bodies.hpp"

namespace velmora_flasher::dispatcher {
namespace {

constexpr const char* no_cloud_state = "The cloud session is not set up in this build";

}  // namespace

Reply run_cloud_account(const CommandHost& host, const CommandArgs&) {
  const auto* state = host.state<cloud::CloudState>();
  if (!state) return platform::fail(no_cloud_state);
  auto account = cloud::cloud_account(*state);
  if (!account) return std::unexpected(std::move(account.error()));
  if (!*account) return nullptr;
  return **account;
}

Reply run_cloud_sign_out(const CommandHost& host, const CommandArgs&) {
  auto* state = host.state<cloud::CloudState>();
  if (!state) return platform::fail(no_cloud_state);
  auto done = cloud::cloud_session_set(*state, std::nullopt);
  if (!done) return std::unexpected(std::move(done.error()));
  return nullptr;
}

}  // namespace velmora_flasher::dispatcher
