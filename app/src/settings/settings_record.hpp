// The operator's remembered choices: the one flat record that settings.json holds and that the
// front end reads whole and patches key by key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flasher_core/provision/records.hpp"

namespace velmora_flasher::settings {

using flasher_core::provision::SshMode;

// The card that the current pre-auth key was last written to.
struct KeyWrite {
  std::string hostname;
  std::string at;  // ISO 8601 UTC as the front end writes it; never interpreted here

  bool operator==(const KeyWrite&) const = default;
};

// Members are in the order of the written forms. Optional members keep null apart from
// the empty text and false, so every value survives a round trip unchanged.
struct Settings {
  std::optional<std::string> ssid;
  std::optional<std::string> hostname;
  std::string wifi_password;
  std::string control_server;
  std::optional<std::string> authorized_key;
  bool no_wifi = false;
  std::optional<bool> telemetry;
  std::optional<std::string> install_id;
  std::vector<std::string> flashed_hostnames;
  std::vector<std::string> tang_urls;
  std::uint32_t tang_threshold = 0;
  bool tang_cloud = false;
  std::optional<bool> cloud_link;
  std::string auth_key;
  std::optional<KeyWrite> auth_key_written_to;
  std::optional<bool> remote_access;
  bool self_hosted = false;
  std::string headscale_user;
  std::optional<SshMode> ssh_mode;
  std::string device_password;
  bool fight_mode = false;
  bool encryption = false;
  bool use_local_image = false;
  std::optional<std::string> local_image_path;
  std::optional<std::string> board;
  std::optional<bool> background_backups;

  bool operator==(const Settings&) const = default;
};

}  // namespace velmora_flasher::settings
