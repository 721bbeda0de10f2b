// Reading nmcli's terse listings (fields separated by ":", a ":" inside a field written "\:")
// and wording its connect failures. Pure functions: nothing here runs nmcli.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace flasher_ops::wifi {

// One line of the scan listing "ACTIVE,SIGNAL,SSID".
struct ScanEntry {
  std::string ssid;         // "\:" undone, nothing else; untrimmed, may be empty
  std::int64_t signal = 0;  // 0 when the field is not a decimal integer
  bool active = false;      // the first field is exactly "yes"

  bool operator==(const ScanEntry&) const = default;
};

// The line cut at its first two ":"; the third field is all the rest. Nothing for a line with
// fewer than two ":".
std::optional<ScanEntry> nmcli_split_fields(std::string_view line);

// Every line that splits, in nmcli's order.
std::vector<ScanEntry> parse_wifi_scan(std::string_view text);

// The names of the WiFi connections in a "NAME,TYPE" listing, in order, duplicates and empty
// names kept.
std::vector<std::string> nmcli_wifi_networks(std::string_view text);

// The distinct non-blank SSIDs, each at its strongest sighting, strongest first; equal signals
// in byte order.
std::vector<std::string> nearby_ssids(std::span<const ScanEntry> entries);

// The message of a failed test connect, from nmcli's standard error (decoded).
std::string nmcli_connect_error(std::string_view ssid, std::string_view error_output);

}  // namespace flasher_ops::wifi
