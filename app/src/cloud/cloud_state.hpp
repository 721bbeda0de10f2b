// The fleet-cloud session of this GUI process: at most one signed-in session, in memory only,
// behind a lock that is held only to copy a value out or to replace the whole value.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform_core/result.hpp"

namespace velmora_flasher::cloud {

struct CloudSession {
  std::string token;  // bearer token as the cloud issued it; never leaves the backend
  std::string email;  // the signed-in account, as the cloud gave it

  bool operator==(const CloudSession&) const = default;
};

inline constexpr const char* cloud_session_lock_poisoned = "cloud session lock poisoned";

class CloudState {
 public:
  // Replaces whatever is stored (nothing = signed out). Fails, leaving the store as it was,
  // once an earlier holder failed while holding the lock.
  platform::Status set(std::optional<CloudSession> session);
  // The stored token, or "" when signed out.
  platform::Result<std::string> token() const;
  // The stored e-mail address, or nothing when signed out.
  platform::Result<std::optional<std::string>> account() const;

 private:
  template <typename F>
  auto locked(F&& work) const -> decltype(work());

  mutable std::mutex lock_;
  mutable bool poisoned_ = false;
  std::optional<CloudSession> session_;
};

platform::Status cloud_session_set(CloudState& state, std::optional<CloudSession> session);
platform::Result<std::string> cloud_session_token(const CloudState& state);
platform::Result<std::optional<std::string>> cloud_account(const CloudState& state);

}  // namespace velmora_flasher::cloud
