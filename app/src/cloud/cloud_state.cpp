// The session store. Copies of the strings are the only work done under the lock; should one
// of them fail (out of memory), the store is marked unusable rather than trusted half-updated.
#include "cloud/cloud_state.hpp"

#include <utility>

namespace velmora_flasher::cloud {

template <typename F>
auto CloudState::locked(F&& work) const -> decltype(work()) {
  std::lock_guard guard(lock_);
  if (poisoned_) return platform::fail(cloud_session_lock_poisoned);
  try {
    return work();
  } catch (...) {
    poisoned_ = true;
    return platform::fail(cloud_session_lock_poisoned);
  }
}

platform::Status CloudState::set(std::optional<CloudSession> session) {
  return locked([&]() -> platform::Status {
    session_ = std::move(session);
    return {};
  });
}

platform::Result<std::string> CloudState::token() const {
  return locked([&]() -> platform::Result<std::string> { return session_ ? session_->token : std::string(); });
}

platform::Result<std::optional<std::string>> CloudState::account() const {
  return locked([&]() -> platform::Result<std::optional<std::string>> {
    if (!session_) return std::optional<std::string>();
    return std::optional<std::string>(session_->email);
  });
}

platform::Status cloud_session_set(CloudState& state, std::optional<CloudSession> session) {
  return state.set(std::move(session));
}

platform::Result<std::string> cloud_session_token(const CloudState& state) { return state.token(); }

platform::Result<std::optional<std::string>> cloud_account(const CloudState& state) { return state.account(); }

}  // namespace velmora_flasher::cloud
