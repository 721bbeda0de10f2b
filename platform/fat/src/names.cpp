// Short aliases use an ASCII-only code page: any other character becomes "_" and forces a tail.
#include "names.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform_utf8/ascii_case.hpp"
#include "platform_utf8/utf8.hpp"

namespace platform::fat {
namespace {

// Decodes UTF-8; nullopt on malformed input.
std::optional<std::u32string> decode_utf8(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = platform::utf8::decode_at(s, i);
    if (!d) return std::nullopt;
    out += d->value;
    i += d->length;
  }
  return out;
}

// Gives the upper-case form by a fixed distance of 32, so "é" (0xE9) becomes "É" (0xC9). 0xFF is
// left out because its capital lies outside Latin-1.
char32_t fold(char32_t c) {
  if (c >= U'a' && c <= U'z') return c - 32;
  // Latin-1 letters (not the division sign); the rest of Unicode compares as it stands.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  return c;
}

// Lower-case letters are refused, so a caller has to fold the character first.
bool short_name_char(char c) {
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("$%'-_@~`!(){}^#&").find(c) != std::string_view::npos;
}

}  // namespace

Result<std::u16string> long_name_units(std::string_view utf8) {
  auto decoded = decode_utf8(utf8);
  if (!decoded) return fail(fmt::format("the file name \"{}\" is not valid UTF-8", utf8));
  if (decoded->empty() || *decoded == U"." || *decoded == U"..") {
    return fail(fmt::format("\"{}\" is not a usable file name", utf8));
  }
  if (decoded->back() == U'.' || decoded->back() == U' ') {
    return fail(fmt::format("the file name \"{}\" ends with a dot or a space", utf8));
  }
  std::u16string units;
  for (char32_t c : *decoded) {
    if (c < 0x20 || std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos) {
      return fail(fmt::format("the file name \"{}\" holds a character FAT does not allow", utf8));
    }
    // Characters past U+FFFF become a surrogate pair: U+1F600 leaves v = 0xF600, which splits into
    // 0xD83D and 0xDE00.
    if (c >= 0x10000) {
      const char32_t v = c - 0x10000;
      units += static_cast<char16_t>(0xD800 + (v >> 10));
      units += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      units += static_cast<char16_t>(c);
    }
  }
  // The limit counts UTF-16 units, so a surrogate pair uses up two of the 255.
  if (units.size() > 255) return fail(fmt::format("the file name \"{}\" is longer than 255 characters", utf8));
  return units;
}

// Undoes the surrogate split of long_name_units. A half without its partner becomes U+FFFD, since
// a lone surrogate has no valid UTF-8 form.
std::string utf8_from_units(std::u16string_view units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    platform::utf8::append(out, static_cast<char32_t>(cp));
  }
  return out;
}

// Builds the padded, upper-case 8.3 form and notes in `lossy` whether anything was dropped,
// replaced or cut. "My File.text" gives base "MYFILE" and extension "TEX" with a tail needed,
// since a space went and the extension had four letters. The tail itself is added by
// with_numeric_tail.
ShortNameBasis short_name_basis(std::string_view utf8) {
  ShortNameBasis basis;
  basis.name.fill(' ');
  const auto decoded = decode_utf8(utf8).value_or(std::u32string(U"_"));

  bool lossy = false;
  auto to_short = [&](char32_t c) -> std::optional<char> {
    if (c == U' ') { lossy = true; return std::nullopt; }  // spaces are dropped
    const char32_t up = c < 0x80 ? fold(c) : c;
    if (up < 0x80 && short_name_char(static_cast<char>(up))) return static_cast<char>(up);
    lossy = true;
    return '_';
  };

  std::size_t begin = 0;
  while (begin < decoded.size() && decoded[begin] == U'.') ++begin;  // leading dots are dropped
  if (begin > 0) lossy = true;
  const std::size_t last_dot = decoded.rfind(U'.');
  // A last dot among the leading ones starts no extension: ".bashrc" has begin 1 and last_dot 0,
  // so all of "bashrc" is base.
  const bool has_ext = last_dot != std::u32string::npos && last_dot >= begin;
  const std::size_t base_end = has_ext ? last_dot : decoded.size();

  std::string base, ext;
  for (std::size_t i = begin; i < base_end; ++i) {
    if (decoded[i] == U'.') { lossy = true; continue; }  // inner dots are dropped
    if (auto c = to_short(decoded[i])) base += *c;
  }
  if (has_ext) {
    for (std::size_t i = last_dot + 1; i < decoded.size(); ++i) {
      if (auto c = to_short(decoded[i])) ext += *c;
    }
  }
  if (base.size() > 8 || ext.size() > 3) lossy = true;
  if (base.empty()) { base.push_back('_'); lossy = true; }
  std::copy_n(base.begin(), std::min<std::size_t>(8, base.size()), basis.name.begin());
  std::copy_n(ext.begin(), std::min<std::size_t>(3, ext.size()), basis.name.begin() + 8);
  if (basis.name[0] == 0xE5) basis.name[0] = 0x05;
  basis.needs_tail = lossy;
  // A name can fit 8.3 and still need its long form for its case: "readme.txt" becomes
  // "README.TXT", which differs, yet needs no tail.
  basis.needs_long_name = lossy || short_name_text(basis.name) != utf8;
  return basis;
}

// Shortens the base just enough for the tail to fit in eight bytes: "MYFILE" with n = 12 keeps
// five letters and becomes "MYFIL~12". n may have at most seven digits, because 8 - tail.size() is
// unsigned and would wrap.
ShortName with_numeric_tail(const ShortName& basis, std::uint32_t n) {
  const std::string tail = fmt::format("~{}", n);
  std::size_t base_len = 8;
  while (base_len > 0 && basis[base_len - 1] == ' ') --base_len;
  const std::size_t keep = std::min(base_len, 8 - tail.size());
  ShortName out = basis;
  std::fill(out.begin(), out.begin() + 8, ' ');
  std::copy_n(basis.begin(), keep, out.begin());
  std::copy(tail.begin(), tail.end(), out.begin() + static_cast<std::ptrdiff_t>(keep));
  return out;
}

// Rotates the sum right by one bit before adding each byte, modulo 256, so byte order counts. All
// 11 bytes enter, padding included, so it has to be computed after the tail is set.
std::uint8_t short_name_checksum(const ShortName& name) {
  std::uint8_t sum = 0;
  for (std::uint8_t c : name) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + c);
  return sum;
}

std::string short_name_text(const ShortName& name, std::uint8_t case_flags) {
  std::string base, ext;
  for (std::size_t i = 0; i < 8; ++i) base += static_cast<char>(name[i]);
  for (std::size_t i = 8; i < 11; ++i) ext += static_cast<char>(name[i]);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  // A first byte of 0xE5 marks a deleted entry, so a name that really starts with it is stored
  // with 0x05.
  if (!base.empty() && base[0] == 0x05) base[0] = static_cast<char>(0xE5);
  if (case_flags & 0x08) base = platform::utf8::ascii_lower(base);
  if (case_flags & 0x10) ext = platform::utf8::ascii_lower(ext);
  // Bytes above 0x7F come from a code page we do not know; show them as "_".
  for (auto* s : {&base, &ext}) {
    for (char& c : *s) if (static_cast<unsigned char>(c) >= 0x80) c = '_';
  }
  return ext.empty() ? base : base + "." + ext;
}

// Folding maps one character to one, so names of different length cannot match. If either name is
// malformed, only identical bytes are equal.
bool names_equal(std::string_view a, std::string_view b) {
  const auto da = decode_utf8(a);
  const auto db = decode_utf8(b);
  if (!da || !db) return a == b;
  if (da->size() != db->size()) return false;
  for (std::size_t i = 0; i < da->size(); ++i) {
    if (fold((*da)[i]) != fold((*db)[i])) return false;
  }
  return true;
}

}  // namespace platform::fat
