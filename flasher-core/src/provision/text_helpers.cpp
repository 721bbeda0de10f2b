// Cleaning and quoting of operator values for card texts.
#include "flasher_core/provision/text_helpers.hpp"

#include <cstddef>

#include "platform_utf8/utf8.hpp"

namespace flasher_core::provision {
namespace {

// Cleans operator text and quotes it for shell, YAML or JSON. Removal works on decoded UTF-8 code
// points, so a multi-byte character is dropped whole or kept whole, and bytes that don't decode
// are copied unchanged. The quoting helpers work byte by byte and remove nothing, so callers strip
// control characters first.
struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes; an invalid sequence counts as one byte that is no code point
  bool valid;
};

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // Continuation bytes (0x80 to 0xBF) and leads from 0xF8 up can't start a sequence.
  return 0;
}

CodePoint decode_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  const std::size_t length = sequence_length(lead);
  if (length == 1) return {lead, 1, true};
  // A sequence cut off by the end of the text counts as one bad byte, and decoding resumes at the
  // next.
  if (length == 0 || pos + length > text.size()) return {0, 1, false};
  // The shift leaves only the lead's payload bits: length 3 gives the mask 0x0F. For E2 80 A8 the
  // value goes 0x2, 0x80, 0x2028.
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80) return {0, 1, false};
    value = (value << 6) | (next & 0x3F);
  }
  return {value, length, true};
}

// The upper range takes two bytes in UTF-8, and its second byte also occurs in ordinary letters,
// so this test needs a decoded value, not a byte.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

template <typename Drop>
std::string remove_code_points(std::string_view text, Drop drop) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const CodePoint cp = decode_at(text, pos);
    // The valid flag matters: a bad byte carries value 0, which would otherwise pass for a control
    // character.
    if (!(cp.valid && drop(cp.value))) out.append(text.substr(pos, cp.length));
    pos += cp.length;
  }
  return out;
}

}  // namespace

std::string trim(std::string_view text) { return std::string(platform::utf8::trim_white_space(text)); }

std::string strip_control_chars(std::string_view text) {
  return remove_code_points(text, is_control);
}

std::optional<std::string> clean_optional_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Stripping comes first because it can expose white space: "\x01 key" becomes " key" and then
  // "key".
  std::string cleaned = trim(strip_control_chars(*text));
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

std::string strip_yaml_line_breaks(std::string_view text) {
  // YAML 1.1 treats these two separators as line breaks.
  return remove_code_points(text, [](char32_t c) { return c == 0x2028 || c == 0x2029; });
}

std::string escape_double_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string quote_double(std::string_view text) {
  return "\"" + escape_double_quoted(text) + "\"";
}

std::string escape_single_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\'') {
      // Closes the quoted string, adds an escaped quote and opens it again: it's becomes it'\''s.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string indent_block_lines(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    std::string_view line =
        lf == std::string_view::npos ? text.substr(pos) : text.substr(pos, lf - pos);
    // A carriage return is dropped only in front of a line feed; a last line without one keeps it.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += "      ";
    out += line;
    out += '\n';
    // Text ending in a line feed leaves through the loop condition instead, so no extra blank line
    // is added.
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // High half first: 0x4F gives "4f".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool is_host_label(std::string_view name) {
  // 63 is the DNS limit for one label. "web-1" passes; "-web" and "Web" don't.
  if (name.empty() || name.size() > 63) return false;
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (const char c : name) {
    if (!alnum(c) && c != '-') return false;
  }
  return alnum(name.front()) && alnum(name.back());
}

}  // namespace flasher_core::provision
