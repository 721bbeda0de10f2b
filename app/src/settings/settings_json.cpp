// Reader and writers of the settings record.
#include "settings/settings_json.hpp"

#include <array>

#include "flasher_core/provision/record_json.hpp"
#include "platform_core/try.hpp"
#include "platform_json/parse.hpp"

namespace velmora_flasher::settings {
namespace json = platform::json;
namespace provision = flasher_core::provision;

namespace {

// Converts the settings record to JSON and back. Writing goes through one ordered value, which is
// dumped either compactly or indented, so both texts have the same keys in the same order. Reading
// goes through one field table, whether the input is text or an already parsed value, so both
// follow the same rules. The writer and the table must agree on key names and on which keys may be
// null, or a written record would not read back.
nlohmann::ordered_json optional_value(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}
nlohmann::ordered_json optional_value(const std::optional<bool>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Gives the list reader the one-argument shape that the field table takes; the elements are read
// as strings.
json::Read<std::vector<std::string>> read_text_list(const json::Value& value) {
  return json::read_list<std::string>(value, json::read_string);
}

// Both keys are required, so a key-write object lacking "at" fails the whole settings read instead
// of leaving a half-filled entry.
json::Read<KeyWrite> read_key_write(const json::Value& value) {
  KeyWrite write;
  TRY(json::read_record(value, "KeyWrite", {json::required("hostname", write.hostname), json::required("at", write.at)}));
  return write;
}

}  // namespace

// The ordered object keeps insertion order, so the order of these assignments is the order of the
// written text. A new member needs a line here and an entry at the same place in the reader's
// table.
nlohmann::ordered_json settings_to_json(const Settings& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ssid"] = optional_value(s.ssid);
  out["hostname"] = optional_value(s.hostname);
  out["wifiPassword"] = s.wifi_password;
  out["controlServer"] = s.control_server;
  out["authorizedKey"] = optional_value(s.authorized_key);
  out["noWifi"] = s.no_wifi;
  out["telemetry"] = optional_value(s.telemetry);
  out["installId"] = optional_value(s.install_id);
  out["flashedHostnames"] = s.flashed_hostnames;
  out["tangUrls"] = s.tang_urls;
  out["tangThreshold"] = s.tang_threshold;
  out["tangCloud"] = s.tang_cloud;
  out["cloudLink"] = optional_value(s.cloud_link);
  out["authKey"] = s.auth_key;
  // The key is written even when there is no entry, as null, which the reader accepts because the
  // field is optional there.
  if (s.auth_key_written_to) {
    nlohmann::ordered_json write = nlohmann::ordered_json::object();
    write["hostname"] = s.auth_key_written_to->hostname;
    write["at"] = s.auth_key_written_to->at;
    out["authKeyWrittenTo"] = std::move(write);
  } else {
    out["authKeyWrittenTo"] = nullptr;
  }
  out["remoteAccess"] = optional_value(s.remote_access);
  out["selfHosted"] = s.self_hosted;
  out["headscaleUser"] = s.headscale_user;
  out["sshMode"] = s.ssh_mode ? nlohmann::ordered_json(std::string(provision::to_string(*s.ssh_mode)))
                              : nlohmann::ordered_json(nullptr);
  out["devicePassword"] = s.device_password;
  out["fightMode"] = s.fight_mode;
  out["encryption"] = s.encryption;
  out["useLocalImage"] = s.use_local_image;
  out["localImagePath"] = optional_value(s.local_image_path);
  out["board"] = optional_value(s.board);
  out["backgroundBackups"] = optional_value(s.background_backups);
  return out;
}

// Strings reaching the record were checked as UTF-8 by the strict reader; the replacing
// handler only keeps a writer from throwing should that ever not hold.
std::string settings_to_compact_text(const Settings& settings) {
  // An indent of -1 puts everything on one line without spaces, as in
  // {"ssid":null,"hostname":"box"}; an indent of 0 would still break lines.
  return settings_to_json(settings).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string settings_to_pretty_text(const Settings& settings) {
  return settings_to_json(settings).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The table entries point at the members of the local record, and read_record fills them in
// through it.
json::Read<Settings> read_settings_value(const json::Value& value) {
  Settings s;
  using json::defaulted;
  using json::optional;
  // The order matters for the array form, which is matched by position: in [null,"box","pw"] the
  // values go to ssid, hostname and wifiPassword. Moving an entry would change what such an array
  // means. Optional entries accept null; defaulted ones do not, but may be missing.
  const std::array fields{
      optional("ssid", s.ssid),
      optional("hostname", s.hostname),
      defaulted("wifiPassword", s.wifi_password),
      defaulted("controlServer", s.control_server),
      optional("authorizedKey", s.authorized_key),
      defaulted("noWifi", s.no_wifi),
      optional("telemetry", s.telemetry),
      optional("installId", s.install_id),
      defaulted("flashedHostnames", s.flashed_hostnames, read_text_list),
      defaulted("tangUrls", s.tang_urls, read_text_list),
      defaulted("tangThreshold", s.tang_threshold),
      defaulted("tangCloud", s.tang_cloud),
      optional("cloudLink", s.cloud_link),
      defaulted("authKey", s.auth_key),
      optional("authKeyWrittenTo", s.auth_key_written_to, read_key_write),
      optional("remoteAccess", s.remote_access),
      defaulted("selfHosted", s.self_hosted),
      defaulted("headscaleUser", s.headscale_user),
      optional("sshMode", s.ssh_mode, provision::read_ssh_mode),
      defaulted("devicePassword", s.device_password),
      defaulted("fightMode", s.fight_mode),
      defaulted("encryption", s.encryption),
      defaulted("useLocalImage", s.use_local_image),
      optional("localImagePath", s.local_image_path),
      optional("board", s.board),
      optional("backgroundBackups", s.background_backups),
  };
  // On failure the partly filled record is dropped with this call, so callers get a complete
  // record or an error.
  TRY(json::read_record(value, "Settings", fields));
  return s;
}

platform::Result<Settings> settings_from_text(std::string_view text) {
  return json::read_text(text, read_settings_value);
}

// Takes the same reader as the text form, so a patched value with a wrong type or a forbidden null
// is refused just as it would be in the file.
platform::Result<Settings> settings_from_json(const nlohmann::json& value) {
  return json::read_json(value, read_settings_value);
}

}  // namespace velmora_flasher::settings
