// The three WiFi commands over nmcli. Only the test connect and the join look at nmcli's exit
// status; the listings, the delete and the restore are used or ignored whatever it is.
//
// A password never goes on nmcli's command line, where every local user can read it: the
// connection is created without it and brought up with nmcli reading the secret from its
// standard input (a pipe only this user's processes can open) as a "passwd-file".
#include "flasher_ops/wifi/host_wifi.hpp"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "flasher_core/provision/text_helpers.hpp"
#include "flasher_ops/wifi/country.hpp"
#include "flasher_ops/wifi/nmcli_output.hpp"
#include "platform_utf8/utf8.hpp"
#include "platform_process/run.hpp"
#include <platform_core/try.hpp>

// Every awaited call is first held in a named local: g++ 12 destroys temporaries of a
// co_await expression twice.
namespace flasher_ops::wifi {
namespace {

// nmcli's listings are a few lines per network; anything beyond this is not a listing.
constexpr std::size_t max_nmcli_output = 1u << 20;

// A run that finished (in time or killed at its limit), its output decoded.
struct NmcliRun {
  bool exited_zero = false;
  bool timed_out = false;
  std::chrono::milliseconds limit{0};  // the run's own, for the message when it ran out
  std::string out;
  std::string err;
};

// A run that could not be started: the cause text ("Permission denied (os error 13)"), or that
// there is no nmcli to start at all.
struct NotStarted {
  std::string cause;
  bool missing = false;
};
using Started = std::expected<NmcliRun, NotStarted>;

constexpr const char* nmcli_missing =
    "NetworkManager's nmcli was not found on this computer — install NetworkManager to use WiFi from here.";

asio::awaitable<Started> run_nmcli(std::vector<std::string> args, std::chrono::milliseconds limit,
                                   std::optional<std::string> input = std::nullopt) {
  platform::process::Command command{.program = "nmcli", .args = std::move(args)};
  command.input = std::move(input);
  command.time_limit = limit;
  command.max_output_bytes = max_nmcli_output;
  auto waiting = platform::process::start_and_wait(std::move(command));
  auto outcome = co_await std::move(waiting);
  if (!outcome) {
    const auto& failure = outcome.error();
    NotStarted not_started{.cause = failure.cause, .missing = failure.os_error == ENOENT};
    if (failure.os_error != 0) not_started.cause = fmt::format("{} (os error {})", failure.cause, failure.os_error);
    co_return std::unexpected(std::move(not_started));
  }
  co_return NmcliRun{.exited_zero = outcome->succeeded(),
                     .timed_out = outcome->timed_out,
                     .limit = limit,
                     .out = platform::utf8::replace_invalid_sequences(outcome->out),
                     .err = platform::utf8::replace_invalid_sequences(outcome->err)};
}

std::string failed_to_run(const NotStarted& failure) {
  return failure.missing ? nmcli_missing : "Failed to run nmcli: " + failure.cause;
}

// What join_wifi answers: the cause alone, as nmcli's own failures are answered.
std::string not_joined(const NotStarted& failure) { return failure.missing ? nmcli_missing : failure.cause; }

// nmcli reads its passwd-file from this path, which is the pipe it is given as input.
constexpr const char* secret_path = "/dev/stdin";

// The passwd-file: one line "<setting>.<property>:<secret>". nmcli reads it line by line, so
// a secret with a line break in it cannot be handed over (nor is it a WiFi password).
std::optional<std::string> passwd_file(std::string_view password) {
  if (password.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return fmt::format("802-11-wireless-security.psk:{}\n", password);
}

constexpr const char* line_break_refused = "A WiFi password cannot hold a line break.";

// The profile for a network with a password, created without the password and without
// autoconnect (NetworkManager must not try it before the secret is at hand).
std::vector<std::string> add_args(std::string_view name, std::string_view ssid) {
  return {"connection",      "add",    "type", "wifi", "con-name", std::string(name), "ssid", std::string(ssid),
          "wifi-sec.key-mgmt", "wpa-psk", "connection.autoconnect", "no"};
}

// The UUID of the profile from nmcli's "Connection 'NAME' (UUID) successfully added.", so the
// activation names exactly this profile; nothing when nmcli did not say.
std::optional<std::string> added_uuid(std::string_view out) {
  for (auto open = out.find('('); open != std::string_view::npos; open = out.find('(', open + 1)) {
    const auto uuid = out.substr(open + 1, 36);
    if (uuid.size() != 36 || open + 37 >= out.size() || out[open + 37] != ')') continue;
    bool shaped = true;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
      const char c = uuid[i];
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (dash ? c != '-' : !hex) shaped = false;
    }
    if (shaped) return std::string(uuid);
  }
  return std::nullopt;
}

std::vector<std::string> profile_selector(const std::optional<std::string>& uuid, std::string_view name) {
  if (uuid) return {"uuid", *uuid};
  return {"id", std::string(name)};
}

// Creates the profile and brings it up with the secret on nmcli's standard input. The run that
// decides is the activation's, or the creation's when that failed; nothing when nmcli could
// not be started (the cause then). `wait` is given as nmcli's "--wait" when set.
struct Activation {
  NmcliRun decisive;
  std::optional<std::string> uuid;  // of the created profile, when nmcli said it
  bool created = false;
};

asio::awaitable<std::expected<Activation, NotStarted>> add_and_activate(std::string name, std::string ssid,
                                                                          std::string secret,
                                                                          std::optional<std::string> wait,
                                                                          NmcliLimits limits) {
  Activation activation;
  auto adding = run_nmcli(add_args(name, ssid), limits.listing);
  CO_TRY(auto added, co_await std::move(adding));
  if (!added.exited_zero) {
    activation.decisive = std::move(added);
    co_return activation;
  }
  activation.created = true;
  activation.uuid = added_uuid(added.out);
  std::vector<std::string> up_args;
  if (wait) up_args = {"--wait", *wait};
  up_args.emplace_back("connection");
  up_args.emplace_back("up");
  for (auto& item : profile_selector(activation.uuid, name)) up_args.push_back(std::move(item));
  up_args.emplace_back("passwd-file");
  up_args.emplace_back(secret_path);
  auto activating = run_nmcli(std::move(up_args), limits.connect, std::move(secret));
  CO_TRY(auto activated, co_await std::move(activating));
  activation.decisive = std::move(activated);
  co_return activation;
}

std::string took_too_long(std::string_view ssid, std::chrono::milliseconds limit) {
  return fmt::format("Joining {} took too long — nmcli did not finish within {:g} s.", ssid,
                     std::chrono::duration<double>(limit).count());
}

}  // namespace

nlohmann::ordered_json to_json(const WifiNetworks& networks) {
  nlohmann::ordered_json json;
  json["current"] = networks.current ? nlohmann::ordered_json(*networks.current) : nlohmann::ordered_json();
  json["nearby"] = networks.nearby;
  json["known"] = networks.known;
  json["country"] = networks.country ? nlohmann::ordered_json(*networks.country) : nlohmann::ordered_json();
  return json;
}

asio::awaitable<platform::Result<WifiNetworks>> list_wifi_networks(NmcliLimits limits) {
  std::vector<std::string> scan_args{"-t", "-f", "ACTIVE,SIGNAL,SSID", "device", "wifi"};
  auto scan_run = run_nmcli(std::move(scan_args), limits.listing);
  auto scan = co_await std::move(scan_run);
  // Without nmcli there is nothing to list, but the country still comes from the locale: the
  // card's WiFi country must not fall back to "US" only because NetworkManager is missing.
  WifiNetworks networks;
  networks.country = country_from_locale();
  if (!scan) co_return networks;
  const auto entries = parse_wifi_scan(scan->out);

  std::vector<std::string> saved_args{"-t", "-f", "NAME,TYPE", "connection", "show"};
  auto saved_run = run_nmcli(std::move(saved_args), limits.listing);
  auto saved = co_await std::move(saved_run);
  if (saved) networks.known = nmcli_wifi_networks(saved->out);
  for (const auto& entry : entries) {
    if (entry.active) {
      networks.current = entry.ssid;
      break;
    }
  }
  networks.nearby = nearby_ssids(entries);
  co_return networks;
}

asio::awaitable<platform::Result<std::string>> test_wifi(std::string ssid, std::string password,
                                                         NmcliLimits limits) {
  std::vector<std::string> active_args{"-t", "-f", "NAME,TYPE", "connection", "show", "--active"};
  auto active_run = run_nmcli(std::move(active_args), limits.listing);
  auto active = co_await std::move(active_run);
  if (!active) co_return platform::fail(failed_to_run(active.error()));
  std::optional<std::string> previous;
  if (auto names = nmcli_wifi_networks(active->out); !names.empty()) previous = names.front();

  std::optional<NmcliRun> connect;
  if (password.empty()) {
    std::vector<std::string> connect_args{"--wait", "30", "device", "wifi", "connect", ssid, "name",
                                          test_connection_name};
    auto connect_run = run_nmcli(std::move(connect_args), limits.connect);
    auto connected = co_await std::move(connect_run);
    if (!connected) co_return platform::fail(failed_to_run(connected.error()));
    connect = std::move(*connected);
  } else {
    auto secret = passwd_file(password);
    if (!secret) co_return platform::fail(line_break_refused);
    // Creating a profile skips the check "device wifi connect" makes first, so it is made here
    // on the same listing: a network out of range fails as it would there, before anything
    // is created.
    std::vector<std::string> scan_args{"-t", "-f", "ACTIVE,SIGNAL,SSID", "device", "wifi"};
    auto scan_run = run_nmcli(std::move(scan_args), limits.listing);
    auto scan = co_await std::move(scan_run);
    if (!scan) co_return platform::fail(failed_to_run(scan.error()));
    const auto entries = parse_wifi_scan(scan->out);
    const bool in_view = std::ranges::any_of(entries, [&](const ScanEntry& entry) { return entry.ssid == ssid; });
    if (!in_view) {
      connect = NmcliRun{.err = fmt::format("Error: No network with SSID '{}' found.", ssid)};
    } else {
      auto activating = add_and_activate(test_connection_name, ssid, std::move(*secret), std::string("30"), limits);
      auto activation = co_await std::move(activating);
      if (!activation) co_return platform::fail(failed_to_run(activation.error()));
      connect = std::move(activation->decisive);
    }
  }

  // Whatever the connect did, the temporary connection goes and the previous one comes back;
  // neither outcome changes the answer.
  std::vector<std::string> delete_args{"connection", "delete", test_connection_name};
  auto deleted_run = run_nmcli(std::move(delete_args), limits.listing);
  auto deleted = co_await std::move(deleted_run);
  static_cast<void>(deleted);
  if (previous) {
    std::vector<std::string> restore_args{"connection", "up", *previous};
    auto restored_run = run_nmcli(std::move(restore_args), limits.listing);
    auto restored = co_await std::move(restored_run);
    static_cast<void>(restored);
  }

  if (connect->timed_out) co_return platform::fail(took_too_long(ssid, connect->limit));
  if (!connect->exited_zero) co_return platform::fail(nmcli_connect_error(ssid, connect->err));
  if (!previous) co_return fmt::format("Joined {}.", ssid);
  co_return fmt::format("Joined {}, then switched back to {}.", ssid, *previous);
}

asio::awaitable<platform::Status> join_wifi(std::string ssid, std::string password, NmcliLimits limits) {
  if (password.empty()) {
    // No secret to hide: nmcli's own connect finds or creates the profile.
    std::vector<std::string> join_args{"device", "wifi", "connect", ssid, "password", password};
    auto joined_run = run_nmcli(std::move(join_args), limits.connect);
    auto joined = co_await std::move(joined_run);
    if (!joined) co_return platform::fail(not_joined(joined.error()));
    if (joined->timed_out) co_return platform::fail(took_too_long(ssid, limits.connect));
    if (!joined->exited_zero) co_return platform::fail(flasher_core::provision::trim(joined->err));
    co_return platform::Status{};
  }
  auto secret = passwd_file(password);
  if (!secret) co_return platform::fail(line_break_refused);
  // The profile is named after the network, as nmcli names the ones it creates.
  auto activating = add_and_activate(ssid, ssid, std::move(*secret), std::nullopt, limits);
  auto activation = co_await std::move(activating);
  if (!activation) co_return platform::fail(not_joined(activation.error()));
  const NmcliRun& joined = activation->decisive;
  if (joined.timed_out) co_return platform::fail(took_too_long(ssid, joined.limit));
  if (!joined.exited_zero) {
    // A profile that never came up is not left behind, as nmcli's own connect leaves none.
    if (activation->created) {
      std::vector<std::string> delete_args{"connection", "delete"};
      for (auto& item : profile_selector(activation->uuid, ssid)) delete_args.push_back(std::move(item));
      auto deleted_run = run_nmcli(std::move(delete_args), limits.listing);
      auto deleted = co_await std::move(deleted_run);
      static_cast<void>(deleted);
    }
    co_return platform::fail(flasher_core::provision::trim(joined.err));
  }
  co_return platform::Status{};
}

}  // namespace flasher_ops::wifi
