// The authenticated cloud commands' work. Each copies the token out of the store first and
// works with that copy throughout (the store's lock is never held while waiting), builds a
// client of its own, and applies the signed-out rule to its outcome.
#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "cloud/cloud_state.hpp"
#include "flasher_core/provision/records.hpp"
#include "flasher_ops/cloud/cloud_records.hpp"
#include "platform_core/result.hpp"

namespace velmora_flasher::cloud {

asio::awaitable<platform::Result<std::vector<flasher_ops::cloud::CloudCard>>> cloud_list_cards(CloudState& state);

asio::awaitable<platform::Result<flasher_ops::cloud::CloudKeyset>> cloud_create_keyset(CloudState& state,
                                                                                      std::string label);

asio::awaitable<platform::Status> cloud_mark_lost(CloudState& state, std::string id);

// The enrollment the flash job writes onto the card: the API base the request went to, read
// again once the reply is decoded, and the provisioning token.
asio::awaitable<platform::Result<flasher_core::provision::CloudEnrollment>> cloud_provision_device(
    CloudState& state, std::string device_name);

}  // namespace velmora_flasher::cloud
