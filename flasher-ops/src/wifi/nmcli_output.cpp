// nmcli's terse listings and connect errors.
#include "flasher_ops/wifi/nmcli_output.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "flasher_core/provision/text_helpers.hpp"

namespace flasher_ops::wifi {
namespace {

using flasher_core::provision::trim;

// Lines cut at LF, a CR just before the LF going with it, and no empty line after a final LF.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// "\:" becomes ":"; every other backslash stays as nmcli printed it.
std::string unescape_colons(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == ':') {
      out += ':';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// True when the text starts and ends with a visible ASCII character, so that trimming white
// space (any of which is either ASCII or starts with a byte above 0x7F) leaves it as it is: the
// common case skips the copy that trim() makes, which a listing of a megabyte would pay per line.
bool untrimmable(std::string_view text) {
  auto visible = [](char c) { return c > ' ' && c < 0x7F; };
  return !text.empty() && visible(text.front()) && visible(text.back());
}

// A decimal integer with an optional sign, within 64 bits; 0 for anything else.
std::int64_t read_signal(std::string_view field) {
  std::string trimmed;
  std::string_view digits = field;
  if (!untrimmable(field)) {
    trimmed = trim(field);
    digits = trimmed;
  }
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return 0;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) return magnitude <= max ? static_cast<std::int64_t>(magnitude) : 0;
  if (magnitude <= max) return -static_cast<std::int64_t>(magnitude);
  return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : 0;
}

}  // namespace

std::optional<ScanEntry> nmcli_split_fields(std::string_view line) {
  const auto first = line.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = line.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  ScanEntry entry;
  entry.active = line.substr(0, first) == "yes";
  entry.signal = read_signal(line.substr(first + 1, second - first - 1));
  entry.ssid = unescape_colons(line.substr(second + 1));
  return entry;
}

std::vector<ScanEntry> parse_wifi_scan(std::string_view text) {
  std::vector<ScanEntry> entries;
  for (auto line : split_lines(text)) {
    if (auto entry = nmcli_split_fields(line)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::vector<std::string> nmcli_wifi_networks(std::string_view text) {
  std::vector<std::string> names;
  for (auto line : split_lines(text)) {
    const auto colon = line.rfind(':');
    if (colon == std::string_view::npos || line.substr(colon + 1) != "802-11-wireless") continue;
    names.push_back(unescape_colons(line.substr(0, colon)));
  }
  return names;
}

std::vector<std::string> nearby_ssids(std::span<const ScanEntry> entries) {
  // Each SSID counts once, at its strongest sighting: keeping only that one first means the
  // sort sees each SSID once, and a scan of tens of thousands of SSIDs stays cheap.
  std::unordered_map<std::string_view, std::int64_t> strongest;
  strongest.reserve(entries.size());
  for (const auto& entry : entries) {
    if (!untrimmable(entry.ssid) && trim(entry.ssid).empty()) continue;
    auto [at, fresh] = strongest.try_emplace(entry.ssid, entry.signal);
    if (!fresh && entry.signal > at->second) at->second = entry.signal;
  }
  std::vector<std::pair<std::int64_t, std::string_view>> sightings;
  sightings.reserve(strongest.size());
  for (const auto& [ssid, signal] : strongest) sightings.emplace_back(signal, ssid);
  // std::string_view compares through char_traits<char>, which orders bytes as unsigned.
  std::ranges::sort(sightings, [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  std::vector<std::string> ssids;
  ssids.reserve(sightings.size());
  for (const auto& [signal, ssid] : sightings) ssids.emplace_back(ssid);
  return ssids;
}

std::string nmcli_connect_error(std::string_view ssid, std::string_view error_output) {
  const std::string err = trim(error_output);
  if (err.find("No network with SSID") != std::string::npos) {
    return fmt::format("{} is not in range of this computer.", ssid);
  }
  std::string_view rest = err;
  while (rest.starts_with("Error:")) rest.remove_prefix(6);
  const std::string detail = trim(rest);
  if (detail.empty()) return fmt::format("{} refused this computer — check the password.", ssid);
  return fmt::format("{} refused this computer — check the password. ({})", ssid, detail);
}

}  // namespace flasher_ops::wifi
