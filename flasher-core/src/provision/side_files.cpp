// The side files, and the Clevis configuration inside the encryption seed.
#include "flasher_core/provision/side_files.hpp"

#include "flasher_core/provision/summary.hpp"
#include "flasher_core/provision/text_helpers.hpp"
#include "flasher_core/provision/wpa_psk.hpp"

namespace flasher_core::provision {
namespace {

// nlohmann::json keeps object members in a std::map, i.e. in byte order of their names, which
// is the order the drone's side expects. Replacing invalid UTF-8 keeps dump() from throwing.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Adds the surrounding single quotes but escapes nothing, so free text must go through
// escape_single_quotes first. Name "A" and value "x" give A='x' and a line feed.
std::string seed_line(std::string_view name, std::string_view value) {
  std::string line(name);
  line += "='";
  line += value;
  line += "'\n";
  return line;
}

}  // namespace

std::optional<nlohmann::json> tang_pin_entry(const TangServer& server) {
  // The false argument turns parse exceptions off; bad JSON comes back as a discarded value and
  // ends as nullopt.
  nlohmann::json adv = nlohmann::json::parse(server.adv, nullptr, false);
  if (adv.is_discarded()) return std::nullopt;
  nlohmann::json entry = nlohmann::json::object();
  entry["adv"] = std::move(adv);
  entry["url"] = trim(server.url);
  return entry;
}

std::optional<std::vector<nlohmann::json>> collect_tang_pins(const std::vector<TangServer>& servers) {
  std::vector<nlohmann::json> pins;
  pins.reserve(servers.size());
  for (const TangServer& server : servers) {
    auto entry = tang_pin_entry(server);
    // One unreadable entry rejects the whole list, so the threshold is never applied to fewer
    // servers than the record names.
    if (!entry) return std::nullopt;
    pins.push_back(std::move(*entry));
  }
  return pins;
}

std::optional<std::string> render_encryption_seed(const ProvisionConfig& config) {
  if (!config.encryption) return std::nullopt;
  const EncryptionConfig& enc = *config.encryption;
  if (is_blank(enc.recovery_key) || enc.tang_servers.empty()) return std::nullopt;
  for (const TangServer& server : enc.tang_servers) {
    if (is_blank(server.url) || is_blank(server.adv)) return std::nullopt;
  }
  // With three servers, thresholds 1 to 3 pass while 0 and 4 give no seed. summarize_provision
  // repeats this range and the blank checks above, so change them together.
  if (enc.threshold < 1 || enc.threshold > enc.tang_servers.size()) return std::nullopt;
  auto pins = collect_tang_pins(enc.tang_servers);
  if (!pins) return std::nullopt;

  nlohmann::json clevis = nlohmann::json::object();
  // Two servers and a threshold of 2 give
  // {"pins":{"tang":[{"adv":…,"url":…},{"adv":…,"url":…}]},"t":2}.
  clevis["pins"] = nlohmann::json::object({{"tang", nlohmann::json(std::move(*pins))}});
  clevis["t"] = enc.threshold;

  std::string seed =
      "# velmora disk-encryption enrolment seed \u2014 consumed and wiped by\n"
      "# velmora-firstboot-data.sh on first boot. Holds a clear recovery key;\n"
      "# do not keep a copy of this file.\n";
  // Escaping is done on the finished JSON text, because a single quote inside any of its strings
  // would end the quoted seed value.
  seed += seed_line("CLEVIS_CFG", escape_single_quotes(strip_control_chars(compact(clevis))));
  seed += seed_line("RECOVERY_KEY", escape_single_quotes(strip_control_chars(enc.recovery_key)));
  if (config.wifi) {
    // Hex carries the SSID's bytes exactly as entered, control characters and quotes included, so
    // this line needs neither stripping nor escaping.
    seed += seed_line("WIFI_SSID_HEX", hex_lower(std::string_view(config.wifi->ssid)));
    // An open network has no key and gets WIFI_PSK=''.
    seed += seed_line("WIFI_PSK", wpa_psk_for(config.wifi->ssid, config.wifi->password).value_or(""));
    seed += seed_line("WIFI_COUNTRY", escape_single_quotes(strip_control_chars(config.wifi->country)));
  }
  return seed;
}

std::vector<BootFile> provisioning_side_files(const ProvisionConfig& config) {
  std::vector<BootFile> files;
  if (auto seed = render_encryption_seed(config)) {
    files.push_back(BootFile{"velmora-encrypt", std::move(*seed)});
  }
  if (config.fight_mode) {
    const bool password_login = config.access && config.access->ssh == SshMode::Password &&
                                config.access->password && !is_blank(*config.access->password);
    // The file is written whenever fight mode is on; its content is empty unless password login
    // was chosen with a non-blank password.
    files.push_back(BootFile{"velmora-fight-mode", password_login ? "ssh-password\n" : ""});
  }
  if (config.restore) files.push_back(BootFile{"velmora-restore.json", *config.restore});
  if (config.cloud_enroll) {
    const std::string issuer = strip_control_chars(trim(config.cloud_enroll->issuer));
    const std::string token = strip_control_chars(trim(config.cloud_enroll->token));
    // Tested after cleaning, so an issuer or token of nothing but white space produces no
    // enrolment file.
    if (!issuer.empty() && !token.empty()) {
      nlohmann::ordered_json doc = nlohmann::ordered_json::object();
      doc["issuer"] = issuer;
      doc["token"] = token;
      files.push_back(BootFile{"velmora-cloud-enroll.json",
                               doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
    }
  }
  return files;
}

}  // namespace flasher_core::provision
