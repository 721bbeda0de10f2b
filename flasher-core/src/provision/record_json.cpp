// JSON writers and readers of the provisioning records. Keys are the records' own: snake_case
// at the top of ProvisionConfig, camelCase inside the sub-records.
#include "flasher_core/provision/record_json.hpp"

#include <nlohmann/json.hpp>

#include <platform_core/try.hpp>

namespace flasher_core::provision {

namespace json = platform::json;
using json::Read;
using json::Value;
using json::Writer;

namespace {

// Writes the provisioning records through a streaming Writer and reads them back with one reader
// per record. The ProvisionConfig writer and reader sit on top and hand each sub-record to its own
// function, so a new member has to be added on both sides under the same key. Readers fill a local
// record through references and pass it to finish, which gives back either the record or the read
// error. The *_from_value functions apply the same readers to JSON that is already parsed.
template <typename T>
void write_optional(Writer& out, std::string_view key, const std::optional<T>& value) {
  out.key(key);
  // The call depends on T, so argument-dependent lookup at instantiation finds the sub-record
  // overloads defined further down.
  if (value) write_json(out, *value);
  else out.null();
}

// Joins a read status with the record it filled. Callers must pass an rvalue: with an lvalue, T
// would be deduced as a reference and the return type would become a Read of a reference.
template <typename T>
Read<T> finish(json::ReadStatus status, T&& value) {
  // An error leaves here, so a partly filled record never reaches the caller.
  TRY(std::move(status));
  return std::forward<T>(value);
}

// T appears only in the return type, so callers have to name it; the reader's type is deduced.
template <typename T, typename Reader>
platform::Result<T> from_value(const nlohmann::json& value, Reader reader) {
  return json::read_json(value, reader);
}

}  // namespace

// Enumerations are stored by name, not by number; the names come from the same tables read_enum
// searches when reading.
void write_json(Writer& out, SshMode value) { out.string(to_string(value)); }
void write_json(Writer& out, InitFormat value) { out.string(to_string(value)); }

void write_json(Writer& out, const WifiConfig& value) {
  out.begin_object()
      .field("ssid", value.ssid)
      .field("password", value.password)
      .field("country", value.country)
      .end_object();
}

void write_json(Writer& out, const TailscaleConfig& value) {
  out.begin_object()
      .field("controlServer", value.control_server)
      .field("authKey", value.auth_key)
      .end_object();
}

void write_json(Writer& out, const AccessConfig& value) {
  out.begin_object();
  // The enumeration has its own write_json overload, so its key and value are written in two steps
  // instead of through field().
  out.key("ssh");
  write_json(out, value.ssh);
  out.field("authorizedKey", value.authorized_key).field("password", value.password).end_object();
}

void write_json(Writer& out, const TangServer& value) {
  out.begin_object().field("url", value.url).field("adv", value.adv).end_object();
}

void write_json(Writer& out, const EncryptionConfig& value) {
  out.begin_object();
  // The brackets are written outside the loop, so a record without servers still gives a valid
  // empty array.
  out.key("tangServers").begin_array();
  for (const TangServer& server : value.tang_servers) write_json(out, server);
  out.end_array();
  out.field("threshold", value.threshold).field("recoveryKey", value.recovery_key).end_object();
}

void write_json(Writer& out, const CloudEnrollment& value) {
  out.begin_object().field("issuer", value.issuer).field("token", value.token).end_object();
}

void write_json(Writer& out, const VelmoradUpdate& value) {
  out.begin_object()
      .field("version", value.version)
      .field("sha256", value.sha256)
      .field("deb", value.deb)
      .end_object();
}

void write_json(Writer& out, const RestoreChoice& value) {
  out.begin_object().field("backup", value.backup).field("sameDrone", value.same_drone).end_object();
}

void write_json(Writer& out, const ProvisionConfig& value) {
  out.begin_object();
  out.field("hostname", value.hostname);
  // An absent sub-record keeps its key and is written as "wifi":null, so the set of these keys is
  // the same for every record.
  write_optional(out, "wifi", value.wifi);
  write_optional(out, "tailscale", value.tailscale);
  write_optional(out, "access", value.access);
  write_optional(out, "encryption", value.encryption);
  out.field("fight_mode", value.fight_mode);
  // This is held as text, not as a RestoreChoice; provisioning_side_files later puts that text
  // unchanged into velmora-restore.json.
  out.field("restore", value.restore);
  write_optional(out, "cloud_enroll", value.cloud_enroll);
  write_optional(out, "velmorad", value.velmorad);
  out.key("init_format");
  write_json(out, value.init_format);
  out.end_object();
}

Read<SshMode> read_ssh_mode(const Value& value) {
  // read_enum gives a position in ssh_mode_names, so the cast holds only while the enumerators are
  // numbered in the order of that table. to_string relies on the same match; reordering one side
  // alone would silently change the meaning of stored records.
  auto index = TRY(json::read_enum(value, ssh_mode_names));
  return static_cast<SshMode>(index);
}

Read<InitFormat> read_init_format(const Value& value) {
  // Enumerators and init_format_names must stay in the same order here too.
  auto index = TRY(json::read_enum(value, init_format_names));
  return static_cast<InitFormat>(index);
}

Read<WifiConfig> read_wifi_config(const Value& value) {
  WifiConfig r;
  // The field list binds to r by reference. std::move(r) only makes an rvalue reference, so the
  // order in which the two arguments are evaluated doesn't matter: the real move happens inside
  // finish, after the fields are filled. The other record readers follow this pattern.
  return finish(json::read_record(value, "WifiConfig",
                                  {json::required("ssid", r.ssid),
                                   json::required("password", r.password),
                                   json::required("country", r.country)}),
                std::move(r));
}

Read<TailscaleConfig> read_tailscale_config(const Value& value) {
  TailscaleConfig r;
  return finish(json::read_record(value, "TailscaleConfig",
                                  {json::required("controlServer", r.control_server),
                                   json::required("authKey", r.auth_key)}),
                std::move(r));
}

Read<AccessConfig> read_access_config(const Value& value) {
  AccessConfig r;
  // Key and password are optional whatever the mode, so a KeyOnly entry without a key can be read;
  // nothing_to_write and clean_optional_text deal with that case later.
  return finish(json::read_record(value, "AccessConfig",
                                  {json::required("ssh", r.ssh, read_ssh_mode),
                                   json::optional("authorizedKey", r.authorized_key),
                                   json::optional("password", r.password)}),
                std::move(r));
}

Read<TangServer> read_tang_server(const Value& value) {
  TangServer r;
  // The adv member stays a plain string here. Whether it holds JSON is found out only when
  // tang_pin_entry parses it.
  return finish(json::read_record(value, "TangServer",
                                  {json::required("url", r.url), json::required("adv", r.adv)}),
                std::move(r));
}

Read<EncryptionConfig> read_encryption_config(const Value& value) {
  EncryptionConfig r;
  // read_list needs a reader for the elements, and this lambda wraps both into the one-argument
  // form a field reader has.
  auto servers = [](const Value& v) { return json::read_list<TangServer>(v, read_tang_server); };
  // Members are read without comparing them: a threshold of 3 over two servers is accepted here,
  // and render_encryption_seed then returns no seed for it.
  return finish(json::read_record(value, "EncryptionConfig",
                                  {json::required("tangServers", r.tang_servers, servers),
                                   json::required("threshold", r.threshold),
                                   json::required("recoveryKey", r.recovery_key)}),
                std::move(r));
}

Read<CloudEnrollment> read_cloud_enrollment(const Value& value) {
  CloudEnrollment r;
  return finish(json::read_record(value, "CloudEnrollment",
                                  {json::required("issuer", r.issuer),
                                   json::required("token", r.token)}),
                std::move(r));
}

Read<VelmoradUpdate> read_velmorad_update(const Value& value) {
  VelmoradUpdate r;
  // All three members are required, so a partly filled update is an error and not a record with
  // gaps.
  return finish(json::read_record(value, "VelmoradUpdate",
                                  {json::required("version", r.version),
                                   json::required("sha256", r.sha256),
                                   json::required("deb", r.deb)}),
                std::move(r));
}

// Serves restore_choice_from_value; read_provision_config doesn't call it, because the provision
// record carries its restore entry as text.
Read<RestoreChoice> read_restore_choice(const Value& value) {
  RestoreChoice r;
  return finish(json::read_record(value, "RestoreChoice",
                                  {json::required("backup", r.backup),
                                   json::required("sameDrone", r.same_drone)}),
                std::move(r));
}

Read<ProvisionConfig> read_provision_config(const Value& value) {
  ProvisionConfig r;
  // init_format is the one required member. A record that holds nothing else can be read, and
  // nothing_to_write returns true for it.
  return finish(json::read_record(value, "ProvisionConfig",
                                  {json::optional("hostname", r.hostname),
                                   json::optional("wifi", r.wifi, read_wifi_config),
                                   json::optional("tailscale", r.tailscale, read_tailscale_config),
                                   json::optional("access", r.access, read_access_config),
                                   json::optional("encryption", r.encryption, read_encryption_config),
                                   json::defaulted("fight_mode", r.fight_mode),
                                   json::optional("restore", r.restore),
                                   json::optional("cloud_enroll", r.cloud_enroll, read_cloud_enrollment),
                                   json::optional("velmorad", r.velmorad, read_velmorad_update),
                                   json::required("init_format", r.init_format, read_init_format)}),
                std::move(r));
}

// This and the functions below are for callers that already hold a parsed value. They go through
// the same readers as the provision file, so both routes accept the same keys and refuse the same
// gaps.
platform::Result<WifiConfig> wifi_config_from_value(const nlohmann::json& value) {
  return from_value<WifiConfig>(value, read_wifi_config);
}
platform::Result<TailscaleConfig> tailscale_config_from_value(const nlohmann::json& value) {
  return from_value<TailscaleConfig>(value, read_tailscale_config);
}
// Takes the bare mode name, as write_json produces it, not an object around it.
platform::Result<SshMode> ssh_mode_from_value(const nlohmann::json& value) {
  return from_value<SshMode>(value, read_ssh_mode);
}
platform::Result<AccessConfig> access_config_from_value(const nlohmann::json& value) {
  return from_value<AccessConfig>(value, read_access_config);
}
platform::Result<EncryptionConfig> encryption_config_from_value(const nlohmann::json& value) {
  return from_value<EncryptionConfig>(value, read_encryption_config);
}
platform::Result<CloudEnrollment> cloud_enrollment_from_value(const nlohmann::json& value) {
  return from_value<CloudEnrollment>(value, read_cloud_enrollment);
}
platform::Result<RestoreChoice> restore_choice_from_value(const nlohmann::json& value) {
  return from_value<RestoreChoice>(value, read_restore_choice);
}
platform::Result<InitFormat> init_format_from_value(const nlohmann::json& value) {
  return from_value<InitFormat>(value, read_init_format);
}

}  // namespace flasher_core::provision
