// JSON form of the provisioning records: compact writers in declared key order (absent values
// as null) and readers with one set of rules for the provision text and command arguments.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "flasher_core/provision/records.hpp"
#include "platform_core/result.hpp"
#include "platform_json/read.hpp"
#include "platform_json/write.hpp"

namespace flasher_core::provision {

// Writers: append the record to a writer (as the value after a key, or at top level).
void write_json(platform::json::Writer& out, const WifiConfig& value);
void write_json(platform::json::Writer& out, const TailscaleConfig& value);
void write_json(platform::json::Writer& out, const AccessConfig& value);
void write_json(platform::json::Writer& out, const TangServer& value);
void write_json(platform::json::Writer& out, const EncryptionConfig& value);
void write_json(platform::json::Writer& out, const CloudEnrollment& value);
void write_json(platform::json::Writer& out, const VelmoradUpdate& value);
void write_json(platform::json::Writer& out, const RestoreChoice& value);
void write_json(platform::json::Writer& out, const ProvisionConfig& value);
void write_json(platform::json::Writer& out, SshMode value);
void write_json(platform::json::Writer& out, InitFormat value);

// The record's compact JSON text.
template <typename Record>
std::string to_json(const Record& value) {
  std::string out;
  platform::json::Writer writer(out);
  write_json(writer, value);
  return out;
}

// {"issuer":...,"token":...}: the reply of cloud_provision_device.
inline std::string serialize_cloud_enrollment(const CloudEnrollment& value) { return to_json(value); }

// Readers over the strict reader's values; positions travel with the error. Use these to
// read the records inside larger documents.
platform::json::Read<WifiConfig> read_wifi_config(const platform::json::Value& value);
platform::json::Read<TailscaleConfig> read_tailscale_config(const platform::json::Value& value);
platform::json::Read<SshMode> read_ssh_mode(const platform::json::Value& value);
platform::json::Read<AccessConfig> read_access_config(const platform::json::Value& value);
platform::json::Read<TangServer> read_tang_server(const platform::json::Value& value);
platform::json::Read<EncryptionConfig> read_encryption_config(const platform::json::Value& value);
platform::json::Read<CloudEnrollment> read_cloud_enrollment(const platform::json::Value& value);
platform::json::Read<VelmoradUpdate> read_velmorad_update(const platform::json::Value& value);
platform::json::Read<RestoreChoice> read_restore_choice(const platform::json::Value& value);
platform::json::Read<InitFormat> read_init_format(const platform::json::Value& value);
platform::json::Read<ProvisionConfig> read_provision_config(const platform::json::Value& value);

// Value readers for already parsed command arguments: the reader's message, no position.
platform::Result<WifiConfig> wifi_config_from_value(const nlohmann::json& value);
platform::Result<TailscaleConfig> tailscale_config_from_value(const nlohmann::json& value);
platform::Result<SshMode> ssh_mode_from_value(const nlohmann::json& value);
platform::Result<AccessConfig> access_config_from_value(const nlohmann::json& value);
platform::Result<EncryptionConfig> encryption_config_from_value(const nlohmann::json& value);
platform::Result<CloudEnrollment> cloud_enrollment_from_value(const nlohmann::json& value);
platform::Result<RestoreChoice> restore_choice_from_value(const nlohmann::json& value);
platform::Result<InitFormat> init_format_from_value(const nlohmann::json& value);

}  // namespace flasher_core::provision
