// The provisioning records: everything written onto a card besides the image, as the front
// end fills it in and the helper renders it onto the boot partition.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flasher_core::provision {

// How the user `pi` may log in over SSH.
enum class SshMode { KeyOnly, Password, Disabled };
inline constexpr std::array<std::string_view, 3> ssh_mode_names{"key-only", "password", "disabled"};
std::string_view to_string(SshMode mode);

// The first-boot mechanism of the card.
enum class InitFormat { CloudInit, FirstRun };
inline constexpr std::array<std::string_view, 2> init_format_names{"cloud-init", "first-run"};
std::string_view to_string(InitFormat format);

struct WifiConfig {
  std::string ssid;
  std::string password;  // passphrase; turned into the WPA pre-shared key on the card
  std::string country;   // regulatory domain
  bool operator==(const WifiConfig&) const = default;
};

struct TailscaleConfig {
  std::string control_server;  // empty: the hosted service
  std::string auth_key;
  bool operator==(const TailscaleConfig&) const = default;
};

struct AccessConfig {
  SshMode ssh = SshMode::KeyOnly;
  std::optional<std::string> authorized_key;  // one authorized-keys line
  std::optional<std::string> password;
  bool operator==(const AccessConfig&) const = default;
};

struct TangServer {
  std::string url;
  std::string adv;  // the server's advertisement, as JSON text
  bool operator==(const TangServer&) const = default;
};

struct EncryptionConfig {
  std::vector<TangServer> tang_servers;
  std::uint32_t threshold = 0;  // servers that must answer to unlock
  std::string recovery_key;
  bool operator==(const EncryptionConfig&) const = default;
};

struct CloudEnrollment {
  std::string issuer;  // base URL of the cloud API that issued the token
  std::string token;
  bool operator==(const CloudEnrollment&) const = default;
};

struct VelmoradUpdate {
  std::string version;  // label such as "v0.5.0-beta.1 (beta)"
  std::string sha256;   // hex digest of the package file
  std::string deb;      // path of the downloaded package on this computer
  bool operator==(const VelmoradUpdate&) const = default;
};

struct ProvisionConfig {
  std::optional<std::string> hostname;
  std::optional<WifiConfig> wifi;  // absent: Ethernet or cellular only
  std::optional<TailscaleConfig> tailscale;
  std::optional<AccessConfig> access;
  std::optional<EncryptionConfig> encryption;
  bool fight_mode = false;
  std::optional<std::string> restore;  // the restore document, a JSON object's text, carried as is
  std::optional<CloudEnrollment> cloud_enroll;
  std::optional<VelmoradUpdate> velmorad;
  InitFormat init_format = InitFormat::FirstRun;
  bool operator==(const ProvisionConfig&) const = default;
};

// The `restore` argument of flash_image: which stored backup to restore. Never on the card.
struct RestoreChoice {
  std::string backup;  // backup id
  bool same_drone = false;
  bool operator==(const RestoreChoice&) const = default;
};

}  // namespace flasher_core::provision
