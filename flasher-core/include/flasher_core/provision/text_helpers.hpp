// How operator values are cleaned and quoted on their way into the scripts, YAML documents and
// configuration files that go onto a card. Every function is pure and total.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace flasher_core::provision {

// Removes characters with the Unicode White_Space property from both ends.
std::string trim(std::string_view text);

// is_blank (empty after trim) lives beside summarize_provision, in summary.hpp.

// Removes U+0000..U+001F and U+007F..U+009F; keeps everything else in order.
std::string strip_control_chars(std::string_view text);

// Absent stays absent; otherwise strip_control_chars, then trim; empty becomes absent.
std::optional<std::string> clean_optional_text(const std::optional<std::string>& text);

// YAML treats U+2028 and U+2029 as line breaks, so a value carrying one could end the scalar
// it sits in and start a key of its own. Values bound for YAML go through this as well.
std::string strip_yaml_line_breaks(std::string_view text);

// "text" with each double quote and backslash preceded by a backslash.
std::string quote_double(std::string_view text);

// The inside of quote_double, without the surrounding quotes.
std::string escape_double_quoted(std::string_view text);

// Each single quote becomes '\'' ; the surrounding quotes come from the templates.
std::string escape_single_quotes(std::string_view text);

// Six spaces, the line and LF for each line (LF-separated, a CR before the LF dropped, no
// empty last line for a text ending in LF).
std::string indent_block_lines(std::string_view text);

std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

// The host-label rule the front end applies: ^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$
bool is_host_label(std::string_view name);

}  // namespace flasher_core::provision
