// summarize_provision: the six-field description of a record for the flash telemetry event.
#include "flasher_core/provision/summary.hpp"

#include <cstdint>

namespace flasher_core::provision {
namespace {

bool is_white_space(char32_t c) {
  // The Unicode White_Space property.
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the UTF-8 character at `k`, returning its length (1 for a stray byte, which is not
// white space).
std::size_t decode_at(std::string_view s, std::size_t k, char32_t& cp) {
  unsigned char b0 = static_cast<unsigned char>(s[k]);
  std::size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (n == 0 || k + n > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t d = 1; d < n; ++d) {
    unsigned char b = static_cast<unsigned char>(s[k + d]);
    if ((b & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  return n;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    std::size_t n = decode_at(text, begin, cp);
    if (!is_white_space(cp)) break;
    begin += n;
  }
  // From the end: step back over continuation bytes to the start of each character.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t cp = 0;
    if (decode_at(text, start, cp) != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

ProvisionSummary summarize_provision(const ProvisionConfig& config) {
  ProvisionSummary s;
  if (!config.tailscale) s.remote = "off";
  else s.remote = is_blank(config.tailscale->control_server) ? "tailscale" : "headscale";

  if (!config.access) {
    s.ssh = "image-default";
  } else {
    switch (config.access->ssh) {
      case SshMode::KeyOnly: s.ssh = "key"; break;
      case SshMode::Password: s.ssh = "password"; break;
      case SshMode::Disabled: s.ssh = "disabled"; break;
    }
  }
  s.init_format = std::string(to_string(config.init_format));
  s.wifi = config.wifi.has_value();
  s.hostname = config.hostname && !is_blank(*config.hostname);

  if (const auto& e = config.encryption) {
    bool servers_complete = !e->tang_servers.empty();
    for (const TangServer& server : e->tang_servers) {
      if (is_blank(server.url) || is_blank(server.adv)) servers_complete = false;
    }
    s.encryption = servers_complete && !is_blank(e->recovery_key) && e->threshold >= 1 &&
                   e->threshold <= e->tang_servers.size();
  }
  return s;
}

}  // namespace flasher_core::provision
