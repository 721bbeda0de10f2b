// The signed-out rule of the authenticated cloud commands: when the cloud no longer accepts the
// session (401), or there is none to send, whatever session is stored is forgotten.
#pragma once

#include <optional>
#include <utility>

#include "cloud/cloud_state.hpp"
#include "flasher_ops/cloud/cloud_request.hpp"
#include "platform_core/result.hpp"
#include "platform_core/try.hpp"

namespace velmora_flasher::cloud {

// Applied to a command's final outcome. Any other outcome, success or failure, passes
// unchanged and the session stays; a store that cannot be cleared answers its own message.
template <typename T>
platform::Result<T> clear_session_if_signed_out(CloudState& state, platform::Result<T> outcome) {
  if (outcome || !flasher_ops::cloud::is_signed_out(outcome.error())) return outcome;
  TRY(cloud_session_set(state, std::nullopt));
  return outcome;
}

}  // namespace velmora_flasher::cloud
