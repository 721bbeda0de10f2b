// The three WiFi commands over nmcli. Only the test connect and the join look at nmcli's exit
// status; the listings, the delete and the restore are used or ignored whatever it is.
#include "flasher_ops/wifi/host_wifi.hpp"

#include <fmt/format.h>

#include "flasher_core/provision/text_helpers.hpp"
#include "flasher_ops/wifi/country.hpp"
#include "flasher_ops/wifi/nmcli_output.hpp"
#include "platform_utf8/utf8.hpp"
#include "platform_process/run.hpp"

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
  std::string out;
  std::string err;
};

// The cause text of a run that could not be started: "No such file or directory (os error 2)".
using Started = std::expected<NmcliRun, std::string>;

asio::awaitable<Started> run_nmcli(std::vector<std::string> args, std::chrono::milliseconds limit) {
  platform::process::Command command{.program = "nmcli", .args = std::move(args)};
  command.time_limit = limit;
  command.max_output_bytes = max_nmcli_output;
  auto waiting = platform::process::start_and_wait(std::move(command));
  auto outcome = co_await std::move(waiting);
  if (!outcome) {
    const auto& failure = outcome.error();
    if (failure.os_error == 0) co_return std::unexpected(failure.cause);
    co_return std::unexpected(fmt::format("{} (os error {})", failure.cause, failure.os_error));
  }
  co_return NmcliRun{.exited_zero = outcome->succeeded(),
                     .timed_out = outcome->timed_out,
                     .out = platform::utf8::replace_invalid_sequences(outcome->out),
                     .err = platform::utf8::replace_invalid_sequences(outcome->err)};
}

std::string failed_to_run(const std::string& cause) { return "Failed to run nmcli: " + cause; }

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
  if (!scan) co_return platform::fail(failed_to_run(scan.error()));
  const auto entries = parse_wifi_scan(scan->out);

  WifiNetworks networks;
  std::vector<std::string> saved_args{"-t", "-f", "NAME,TYPE", "connection", "show"};
  auto saved_run = run_nmcli(std::move(saved_args), limits.listing);
  auto saved = co_await std::move(saved_run);
  if (saved) networks.known = nmcli_wifi_networks(saved->out);
  networks.country = country_from_locale();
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

  std::vector<std::string> connect_args{"--wait", "30", "device", "wifi", "connect", ssid};
  if (!password.empty()) {
    connect_args.emplace_back("password");
    connect_args.push_back(password);
  }
  connect_args.emplace_back("name");
  connect_args.emplace_back(test_connection_name);
  auto connect_run = run_nmcli(std::move(connect_args), limits.connect);
  auto connect = co_await std::move(connect_run);
  if (!connect) co_return platform::fail(failed_to_run(connect.error()));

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

  if (connect->timed_out) co_return platform::fail(took_too_long(ssid, limits.connect));
  if (!connect->exited_zero) co_return platform::fail(nmcli_connect_error(ssid, connect->err));
  if (!previous) co_return fmt::format("Joined {}.", ssid);
  co_return fmt::format("Joined {}, then switched back to {}.", ssid, *previous);
}

asio::awaitable<platform::Status> join_wifi(std::string ssid, std::string password, NmcliLimits limits) {
  std::vector<std::string> join_args{"device", "wifi", "connect", ssid, "password", password};
  auto joined_run = run_nmcli(std::move(join_args), limits.connect);
  auto joined = co_await std::move(joined_run);
  if (!joined) co_return platform::fail(joined.error());
  if (joined->timed_out) co_return platform::fail(took_too_long(ssid, limits.connect));
  if (!joined->exited_zero) co_return platform::fail(flasher_core::provision::trim(joined->err));
  co_return platform::Status{};
}

}  // namespace flasher_ops::wifi
