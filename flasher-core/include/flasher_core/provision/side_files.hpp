// Files beside the first-boot files that software on the drone picks up on its first boot:
// the disk-encryption seed, the fight-mode marker, the restore document, the cloud enrolment.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "flasher_core/provision/boot_file.hpp"
#include "flasher_core/provision/records.hpp"

namespace flasher_core::provision {

// The side files of a record, in the order they go onto the card; possibly empty.
std::vector<BootFile> provisioning_side_files(const ProvisionConfig& config);

// "velmora-encrypt": a shell-sourceable seed, or absent when the encryption entry is missing,
// incomplete or inconsistent.
std::optional<std::string> render_encryption_seed(const ProvisionConfig& config);

// {"adv": <parsed advertisement>, "url": <trimmed url>}, or absent when adv is not JSON.
std::optional<nlohmann::json> tang_pin_entry(const TangServer& server);
std::optional<std::vector<nlohmann::json>> collect_tang_pins(const std::vector<TangServer>& servers);

}  // namespace flasher_core::provision
